// A program image's resources, as the simulated device reads them (devemu/program.h).
#pragma once
#include "devemu/program.h"

namespace sim {

using devemu::DialogItemTemplate;
using devemu::DialogTemplate;
using devemu::ResourceTable;

}  // namespace sim
