#pragma once
#include "win/kernel.h"
