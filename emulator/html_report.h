// The run as one web page that opens offline: the verdict first, then the run in
// device time with its screenshots embedded.
#pragma once
#include <filesystem>
#include <string>
#include <vector>

#include "platform/sim/trace.h"

namespace emu {

// Trace records (as the trace file holds them, one JSON object a line) with the
// device time since the run began added as "runMs", across reboots and power cuts.
std::vector<sim::json> runTimeline(const std::string& traceText);

// The page for a finished run's report and its trace's text. Screenshots named in the
// report are read and embedded; one that cannot be read is named instead.
std::string htmlReport(const sim::json& report, const std::string& traceText);

}  // namespace emu
