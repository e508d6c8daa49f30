// `devemu trace export`: a run's trace in the Trace Event Format, checked against the
// format's rules (slices closed and nested per track, times monotonic per track, named
// tracks, numeric counters) on the factory run and on a run that reboots.
#include <map>
#include <set>

#include "emulator/devemu_support.h"

namespace emutest {
namespace {

class TraceExport : public Devemu {
 protected:
  // Runs `devemu trace export` on TRACE into OUT and leaves its result in R; the exported file is
  // parsed only when the exit code is 0, and a null json comes back otherwise, so callers check R
  // before using the document.
  json exported(Result& r, const fs::path& trace, const fs::path& out) {
    r = devemu({"trace", "export", trace.string(), out.string()});
    return r.code == 0 ? json::parse(slurp(out)) : json();
  }
};

// The format's rules; returns what breaks them.
std::vector<std::string> ruleBreaks(const json& doc) {
  // Every event is checked in order, and a message is collected for each rule it breaks, so one
  // call reports all breaks rather than stopping at the first.
  std::vector<std::string> out;
  if (!doc.is_object() || !doc.contains("traceEvents") || !doc["traceEvents"].is_array())
    return {"no traceEvents array"};
  // A track is a (pid, tid) pair: OPEN holds each track's stack of begun slice names, and LAST
  // holds the newest time seen on it.
  std::map<std::pair<int64_t, int64_t>, std::vector<std::string>> open;
  std::map<std::pair<int64_t, int64_t>, double> last;
  std::set<int64_t> namedPids;
  std::set<std::pair<int64_t, int64_t>> namedThreads, usedThreads;
  int at = 0;
  for (auto& e : doc["traceEvents"]) {
    std::string where = "event " + std::to_string(at++) + " " + e.dump();
    if (!e.contains("ph") || !e["ph"].is_string() || !e.contains("name") || !e["name"].is_string() ||
        !e.contains("pid") || !e["pid"].is_number_integer() || !e.contains("tid") || !e["tid"].is_number_integer()) {
      out.push_back("missing ph, name, pid or tid: " + where);
      continue;
    }
    std::string ph = e["ph"];
    auto track = std::pair{e["pid"].get<int64_t>(), e["tid"].get<int64_t>()};
    // Metadata events carry no time; they only record which processes and threads have names, and
    // each must give its name in args.
    if (ph == "M") {
      if (e["name"] == "process_name") namedPids.insert(track.first);
      if (e["name"] == "thread_name") namedThreads.insert(track);
      if (!e.contains("args") || !e["args"].contains("name")) out.push_back("metadata without a name: " + where);
      continue;
    }
    if (!e.contains("ts") || !e["ts"].is_number() || e["ts"].get<double>() < 0) {
      out.push_back("no time: " + where);
      continue;
    }
    double ts = e["ts"].get<double>();
    // Counters get no order or nesting check and are not added to usedThreads, so a counter's
    // track needs no thread name.
    if (ph == "C") {
      for (auto& [k, v] : e["args"].items())
        if (!v.is_number()) out.push_back("a counter's value is not a number: " + where);
      continue;
    }
    usedThreads.insert(track);
    // Equal times pass; only a time earlier than the track's last one breaks the rule, e.g. 5
    // after 5 is kept but 4 after 5 is not.
    if (last.count(track) && ts < last[track]) out.push_back("time goes back on its track: " + where);
    last[track] = ts;
    if (ph == "B") {
      open[track].push_back(e["name"]);
    } else if (ph == "E") {
      // An end must close the slice on top of its track's stack: B a, B b, E a reports overlap,
      // while B a, B b, E b, E a pops cleanly.
      if (open[track].empty())
        out.push_back("an end without a begin: " + where);
      else if (open[track].back() != e["name"].get<std::string>())
        out.push_back("slices overlap instead of nesting: " + where);
      else
        open[track].pop_back();
    } else if (ph == "i") {
      if (!e.contains("s") || (e["s"] != "t" && e["s"] != "p" && e["s"] != "g")) out.push_back("instant scope: " + where);
    } else {
      out.push_back("an unexpected phase: " + where);
    }
  }
  // Whatever is still on a stack once all events are read was never closed; the innermost name is
  // reported.
  for (auto& [track, names] : open)
    if (!names.empty()) out.push_back("a slice never closed: " + names.back());
  for (auto& track : usedThreads) {
    if (!namedPids.count(track.first)) out.push_back("a process without a name: " + std::to_string(track.first));
    // Thread 0 on a named process needs no thread name of its own.
    if (track.second != 0 && !namedThreads.count(track)) out.push_back("a thread without a name");
  }
  return out;
}

TEST_F(TraceExport, TheFactoryRunOpensAsATimelineThatKeepsTheFormatsRules) {
  fs::path trace = dir / "trace.jsonl", out = dir / "trace.json";
  Result run = devemu({"boot", "--headless", "--script",
                       (fs::path(DEVEMU_SOURCE_DIR) / "scenarios" / "factory-all-yes.script").string(), "--trace",
                       trace.string()});
  ASSERT_EQ(run.code, 0) << run.err;
  Result r;
  json doc = exported(r, trace, out);
  ASSERT_EQ(r.code, 0) << r.err;
  auto breaks = ruleBreaks(doc);
  // The message after << is built only when the expectation fails, so front() is reached only when
  // breaks is not empty.
  EXPECT_TRUE(breaks.empty()) << breaks.size() << " breaks, the first: " << breaks.front();

  // What a reader looks for: the station's process and threads, its questions as slices
  // with their text and answer, sleeps as long as they slept, steps and the backlight.
  std::map<std::string, json> begun;
  int boxes = 0, sleeps = 0, steps = 0, backlight = 0;
  bool station = false;
  for (auto& e : doc["traceEvents"]) {
    if (e["ph"] == "M" && e["args"]["name"] == "Selvix.exe") station = true;
    // BEGUN keeps the latest B per track, so the Sleep check pairs each E with the B just before
    // it on that track: args ms 100 must give a 100000 difference in ts.
    std::string key = e["pid"].dump() + "/" + e["tid"].dump();
    if (e["ph"] == "B") begun[key] = e;
    if (e["ph"] == "E" && e["name"] == "Sleep") {
      EXPECT_EQ(e["ts"].get<int64_t>() - begun[key]["ts"].get<int64_t>(), begun[key]["args"]["ms"].get<int64_t>() * 1000);
      ++sleeps;
    }
    if (e["ph"] == "B" && e["name"] == "MessageBoxW" && e["args"].contains("text") && e["args"].contains("answer"))
      ++boxes;
    // The comparison adds 1 for each instant whose name starts with "Step: " and 0 for any other
    // event.
    steps += e["ph"] == "i" && e["name"].get<std::string>().rfind("Step: ", 0) == 0;
    backlight += e["ph"] == "C" && e["name"] == "backlight level set (%)";
  }
  EXPECT_TRUE(station);
  EXPECT_EQ(boxes, 9);
  EXPECT_GT(sleeps, 50);
  EXPECT_GT(steps, 50);
  EXPECT_GT(backlight, 5);
}

TEST_F(TraceExport, ARebootGivesTheProgramsNewTracksAndTheBatteryIsACounter) {
  fs::path im = image("reboot-once \\Windows\\flag.txt\nmsgbox Ready?\n");
  fs::path trace = dir / "trace.jsonl", out = dir / "trace.json";
  Result run = devemu({"boot", "--headless", "--image", im.string(), "--script",
                       script("battery 40\nanswer yes\nwait 100\nbattery 30\n").string(), "--trace", trace.string()});
  ASSERT_EQ(run.code, 0) << run.err;
  Result r;
  json doc = exported(r, trace, out);
  ASSERT_EQ(r.code, 0) << r.err;
  auto breaks = ruleBreaks(doc);
  EXPECT_TRUE(breaks.empty()) << breaks.size() << " breaks, the first: " << breaks.front();
  std::vector<std::string> processes;
  std::vector<int64_t> charge;
  for (auto& e : doc["traceEvents"]) {
    // Each boot gives the program a new process track, named plainly the first time and with
    // "(boot 2)" the second.
    if (e["ph"] == "M" && e["name"] == "process_name") processes.push_back(e["args"]["name"]);
    // The counter's values are collected in trace order, so the script's two battery lines must
    // appear as 40, then 30.
    if (e["ph"] == "C" && e["name"] == "battery charge (%)") charge.push_back(e["args"]["charge"]);
  }
  EXPECT_NE(std::find(processes.begin(), processes.end(), "launcher.exe"), processes.end()) << json(processes);
  EXPECT_NE(std::find(processes.begin(), processes.end(), "launcher.exe (boot 2)"), processes.end()) << json(processes);
  EXPECT_EQ(charge, (std::vector<int64_t>{40, 30}));
}

TEST_F(TraceExport, WhatIsNoTraceIsRefused) {
  put(dir / "notes.txt", "{\"t\":0,\"call\":\"Sleep\"}\nthis is not a trace\n");
  Result r;
  exported(r, dir / "notes.txt", dir / "out.json");
  EXPECT_EQ(r.code, 2);
  EXPECT_NE(r.err.find("line 2 is not a JSON record"), std::string::npos) << r.err;
  EXPECT_FALSE(fs::exists(dir / "out.json"));
  // A trace that does not exist is refused with the same exit code 2.
  exported(r, dir / "missing.jsonl", dir / "out.json");
  EXPECT_EQ(r.code, 2);
  EXPECT_NE(r.err.find("cannot read the trace"), std::string::npos) << r.err;
}

}  // namespace
}  // namespace emutest
