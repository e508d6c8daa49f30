// Starting a run: the script, the outputs and the image are checked before
// anything is written; a run refused (exit 2) leaves nothing behind.
#pragma once
#include "emulator/session.h"

namespace emu {

// Runs a session in a window where a display is available, headless otherwise;
// returns the exit code (2 for a run refused before it began).
int runSession(Options o);

}  // namespace emu
