// A devemu trace in the Trace Event Format that Perfetto and Chrome's trace viewer open.
#pragma once
#include <string>

#include "platform/sim/trace.h"

namespace emu {

// TRACE: a trace file's text (JSON Lines). Returns the {"traceEvents": [...]} object:
// a track per simulated process and thread, named; blocking calls as slices over device
// time; other calls as instant events with their arguments; the backlight setting and
// the battery charge as counters. Throws std::runtime_error naming the line of a record
// that is not JSON.
sim::json exportTrace(const std::string& trace);

// `devemu trace export TRACE OUT`: 0, or 2 with a message for a file that cannot be read,
// is not a trace, or cannot be written.
int exportTraceFile(const std::string& in, const std::string& out);

}  // namespace emu
