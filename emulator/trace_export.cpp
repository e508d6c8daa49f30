/*
 * Turns a devemu trace, one JSON record per line, into a Trace Event Format object. exportTrace
 * first checks that every non-empty line parses. It then walks runTimeline's records in order,
 * giving each (boot, program) pair its own pid and each thread its own tid track. For every track
 * it keeps the device time its last call returned, so that a blocking call can be drawn as a slice
 * starting there. Battery steps and backlight registry writes become counter events on devemu's
 * own track, and the naming metadata precedes every event in the output.
 */
#include "emulator/trace_export.h"

#include <cstdio>
#include <fstream>
#include <map>
#include <optional>
#include <nlohmann/json.hpp>
#include <sstream>

#include "emulator/html_report.h"
#include "emulator/report.h"

namespace emu {

namespace {

constexpr int kDevicePid = 1;  // devemu's own track: the script, the operator, the hardware's counters
// A record whose ret equals this counts as a wait that timed out, so its slice is measured back
// from its own ms.
constexpr uint64_t kWaitTimeout = 258;

// Calls drawn as begin/end slices rather than instants: exact names for the sleep, the two waits
// and the message box, and any name containing DialogBox, GetMessage or Modal.
bool blocking(const std::string& call) {
  return call == "Sleep" || call == "WaitForSingleObject" || call == "WaitForMultipleObjects" ||
         call == "MessageBoxW" || call.find("DialogBox") != std::string::npos ||
         call.find("GetMessage") != std::string::npos || call.find("Modal") != std::string::npos;
}

// The record's arguments: everything but where and when it was made.
sim::json argsOf(const sim::json& r) {
  // Starts as an object, so a record holding only the excluded keys still gives args {} rather
  // than null.
  sim::json a = sim::json::object();
  for (auto it = r.begin(); it != r.end(); ++it)
    if (it.key() != "t" && it.key() != "proc" && it.key() != "tid" && it.key() != "call" && it.key() != "runMs" &&
        it.key() != "boot")
      a[it.key()] = it.value();
  return a;
}

}  // namespace

sim::json exportTrace(const std::string& trace) {
  {
    // A line that is not JSON is named, not skipped: the file may be no trace at all.
    std::istringstream in(trace);
    std::string line;
    // Lines are counted from 1 and blank ones are passed over; parsing with exceptions off returns
    // a discarded value instead of throwing, so the first bad line is named by its number.
    for (int n = 1; std::getline(in, line); ++n)
      if (!line.empty() && sim::json::parse(line, nullptr, false).is_discarded())
        throw std::runtime_error("line " + std::to_string(n) + " is not a JSON record");
  }
  std::vector<sim::json> records = runTimeline(trace);
  sim::json meta = sim::json::array(), events = sim::json::array();
  // Metadata (ph M) naming a process or thread track; it is collected in meta so it lands before
  // all events.
  auto name = [&](const char* what, int pid, int64_t tid, const std::string& n) {
    meta.push_back(sim::json{{"name", what}, {"ph", "M"}, {"pid", pid}, {"tid", tid}, {"args", {{"name", n}}}});
  };
  name("process_name", kDevicePid, 0, "devemu: script, operator and hardware");
  name("thread_name", kDevicePid, 0, "script and operator");

  std::map<std::pair<int, std::string>, int> pids;  // (boot, program) -> pid
  std::map<std::pair<int, int64_t>, uint64_t> lastEnd;  // track -> device time its last call returned
  // Run time at which each boot began, taken from that boot's first record.
  std::map<int, uint64_t> bootStart;
  int nextPid = kDevicePid + 1;
  std::optional<int64_t> battery;
  sim::json backlight = sim::json::object();

  for (const auto& r : records) {
    std::string call = r.value("call", std::string()), proc = r.value("proc", std::string());
    uint64_t end = r["runMs"].get<uint64_t>();
    int boot = r["boot"].get<int>();
    // emplace leaves an existing entry alone, so only a boot's first record sets it; min keeps end
    // minus t from wrapping below zero. Example: runMs 5200 and t 200 give a boot start of 5000.
    bootStart.emplace(boot, end - std::min(end, r.value("t", uint64_t(0))));
    int pid = kDevicePid;
    int64_t tid = 0;
    // Operator records and records without a proc stay on pid 1, tid 0. Each program gets a fresh
    // pid per boot, so the same program after a reboot is a separate, numbered process.
    if (!proc.empty() && proc != "operator") {
      auto [it, made] = pids.emplace(std::pair{boot, proc}, nextPid);
      if (made) {
        ++nextPid;
        name("process_name", it->second, 0, boot == 1 ? proc : proc + " (boot " + std::to_string(boot) + ")");
      }
      pid = it->second;
      tid = r.value("tid", int64_t(0));
      // A track without a lastEnd entry has not been seen yet, so each thread is named exactly
      // once, on its first record.
      if (!lastEnd.count({pid, tid})) name("thread_name", pid, tid, proc + " thread " + std::to_string(tid));
    }
    auto key = std::pair{pid, tid};
    // Where this track's previous call returned, or the boot's start for its first call: the
    // earliest this call can have begun.
    uint64_t since = lastEnd.count(key) ? lastEnd[key] : bootStart[boot];
    // Trace Event timestamps are microseconds; device times are milliseconds.
    uint64_t ts = end * 1000;
    if (blocking(call)) {
      // A call is recorded as it returns. A sleep, or a wait that timed out, lasted its
      // time; anything else blocked from where the thread's last recorded call returned.
      uint64_t begin = since;
      bool timed = call == "Sleep" || r.value("ret", sim::json()) == sim::json(kWaitTimeout);
      // Only a timed call with an unsigned ms no larger than end is measured back, and never
      // earlier than since. Example: end 3000 and ms 500 give 2500 with since 2000, but 2800 with
      // since 2800.
      if (timed && r.contains("ms") && r["ms"].is_number_unsigned() && r["ms"].get<uint64_t>() <= end)
        begin = std::max(since, end - r["ms"].get<uint64_t>());
      events.push_back(
          sim::json{{"name", call}, {"cat", "blocking"}, {"ph", "B"}, {"ts", begin * 1000}, {"pid", pid}, {"tid", tid},
                    {"args", argsOf(r)}});
      events.push_back(sim::json{{"name", call}, {"cat", "blocking"}, {"ph", "E"}, {"ts", ts}, {"pid", pid}, {"tid", tid}});
    } else {
      std::string shown = call == "Step" ? "Step: " + r.value("step", std::string()) : call;
      events.push_back(sim::json{{"name", shown}, {"cat", proc == "operator" || proc.empty() ? "devemu" : "call"},
                                 {"ph", "i"}, {"s", "t"}, {"ts", ts}, {"pid", pid}, {"tid", tid}, {"args", argsOf(r)}});
    }
    // Set after both branches, so the next call on this track starts no earlier than this one
    // returned.
    lastEnd[key] = end;

    // The counters: the battery's charge as the operator set it, the backlight level set for each power source.
    if (call == "Step") {
      std::string step = r.value("step", std::string());
      // A battery step's number follows its eight-character prefix; if it is not a number, stoll
      // throws and no counter is added.
      if (step.rfind("battery ", 0) == 0) {
        try {
          battery = std::stoll(step.substr(8));
          events.push_back(sim::json{{"name", "battery charge (%)"}, {"ph", "C"}, {"ts", ts}, {"pid", kDevicePid},
                                     {"tid", 0}, {"args", {{"charge", *battery}}}});
        } catch (const std::exception&) {
        }
      }
    } else if (call == "RegSetValueExW" &&
               r.value("key", std::string()).find("ControlPanel\\Backlight") != std::string::npos &&
               r.contains("value") && r["value"].is_number()) {
      std::string v = r.value("name", std::string());
      // Only these two value names feed a series. backlight accumulates, so each counter event
      // carries both levels as last set.
      const char* series = v == "ACPrescale" ? "on AC" : v == "BattPrescale" ? "on battery" : nullptr;
      if (series) {
        backlight[series] = r["value"];
        events.push_back(sim::json{{"name", "backlight level set (%)"}, {"ph", "C"}, {"ts", ts}, {"pid", kDevicePid},
                                   {"tid", 0}, {"args", backlight}});
      }
    }
  }
  for (auto& e : events) meta.push_back(std::move(e));
  return sim::json{{"traceEvents", meta}, {"displayTimeUnit", "ms"}};
}

int exportTraceFile(const std::string& in, const std::string& out) {
  std::ifstream f(in, std::ios::binary);
  if (!f) {
    std::fprintf(stderr, "devemu: %s: cannot read the trace\n", in.c_str());
    return 2;
  }
  std::stringstream text;
  text << f.rdbuf();
  try {
    // OutputError is caught first so that a failed write is not reported as a bad trace; any other
    // exception, from the JSON check or the conversion, is.
    writeOutput(out, exportTrace(text.str()).dump() + "\n");
  } catch (const OutputError& e) {
    std::fprintf(stderr, "devemu: %s\n", e.what());
    return 2;
  } catch (const std::exception& e) {
    std::fprintf(stderr, "devemu: %s: not a devemu trace: %s\n", in.c_str(), e.what());
    return 2;
  }
  return 0;
}

}  // namespace emu
