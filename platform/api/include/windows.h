// The platform API of the device: Win32/CE names over the simulated device.
// Device programs include this header, the CE area headers (storemgr.h, notify.h,
// pkfuncs.h, in platform/ce/include), windowsx.h, commctrl.h, tchar.h and the framework's.
#pragma once
#include "win/types.h"
#include "win/kernel.h"
#include "win/files.h"
#include "win/comm.h"
#include "win/registry.h"
#include "win/user.h"
#include "win/gdi.h"
#include "win/shell.h"
#include "win/power.h"
#include "win/sound.h"
#include "win/touch.h"
