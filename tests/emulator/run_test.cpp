// Headless runs of devemu on small images: the settling rule, answers and
// expectations, exit codes, trace, report, screenshots, reboots and kept state.
#include <nlohmann/json.hpp>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <sstream>
#include <thread>

#include "emulator/devemu_support.h"

namespace emutest {
namespace {

using HeadlessRun = Devemu;

std::vector<json> calls(const std::vector<json>& trace, const std::string& call) {
  std::vector<json> v;
  for (auto& r : trace)
    if (r["call"] == call) v.push_back(r);
  return v;
}

TEST_F(HeadlessRun, AnsweredQuestionsAreTracedWithTheirAnswers) {
  fs::path im = image("msgbox First question?\nmsgbox Second question?\nwrite \\done.txt finished\n");
  fs::path s = script(
      "answer \"First question?\" yes\n"
      "expect msgbox \"Second question?\"\n"
      "answer no\n"
      "expect file \\done.txt \"finished\"\n");
  fs::path trace = dir / "trace.jsonl";
  Result r = devemu({"run", "probe", "--headless", "--image", im.string(), "--script", s.string(), "--trace",
                     trace.string()});
  ASSERT_EQ(r.code, 0) << r.err;
  auto boxes = calls(readTrace(trace), "MessageBoxW");
  ASSERT_EQ(boxes.size(), 2u);
  EXPECT_EQ(boxes[0]["text"], "First question?");
  EXPECT_EQ(boxes[0]["caption"], "Probe");
  EXPECT_EQ(boxes[0]["flags"], 0x24);
  EXPECT_EQ(boxes[0]["ret"], 6);  // IDYES
  EXPECT_EQ(boxes[0]["answer"], "yes");
  EXPECT_EQ(boxes[1]["text"], "Second question?");
  EXPECT_EQ(boxes[1]["ret"], 7);  // IDNO
  EXPECT_EQ(boxes[1]["answer"], "no");
  for (auto& b : boxes) {
    EXPECT_EQ(b["proc"], "probe.exe");
    EXPECT_TRUE(b.contains("t") && b.contains("tid"));
  }
  // The script's steps are in the trace too, between the device's calls.
  auto steps = calls(readTrace(trace), "Step");
  ASSERT_EQ(steps.size(), 4u);
  EXPECT_EQ(steps[2]["line"], 3);
  EXPECT_EQ(steps[2]["step"], "answer no");
}

struct Failing {
  const char* probe;
  const char* script;
  int line;
  const char* expected;
  const char* found;
};

TEST_F(HeadlessRun, AFailedExpectationNamesLineExpectedAndFoundAndExitsOne) {
  const Failing cases[] = {
      {"msgbox Insert card\n", "answer \"Remove card\" yes\n", 1, "\"Remove card\"", "\"Insert card\""},
      {"msgbox Insert card\n", "expect msgbox contains \"SD\"\n", 1, "a message box containing \"SD\"",
       "the message box \"Insert card\""},
      {"write \\a.txt one\r\n", "wait 5\nexpect file \\a.txt \"two\"\n", 2, "\\a.txt holding \"two\"", "\"one\""},
      {"block\n", "expect file \\b.txt exists\n", 1, "\\b.txt exists", "\\b.txt missing"},
      {"msgbox Only yes or no\n", "answer ok\n", 1, "no ok button", ""},
      {"block\n", "answer yes\n", 1, "no message box on screen", ""},
      {"block\n", "expect process Selvix.exe gone\n", 1, "Selvix.exe gone", "Selvix.exe running"},
      // The clock is read as it is: no device time runs to make it match.
      {"block\n", "settime 2024-05-01 10:00\nwait 90000\nexpect clock 2024-05-01 10:01:31\n", 3,
       "the clock at 2024-05-01 10:01:31", "the clock at 2024-05-01 10:01:30"},
  };
  for (const Failing& c : cases) {
    fs::path report = dir / "report.json";
    fs::path s = script(c.script);
    Result r = devemu({"run", "Selvix", "--headless", "--image", image(c.probe).string(), "--script", s.string(),
                       "--report", report.string(), "--step-limit", "1000"});
    EXPECT_EQ(r.code, 1) << c.script << r.err;
    std::string where = s.string() + ":" + std::to_string(c.line) + ":";
    EXPECT_NE(r.err.find(where), std::string::npos) << c.script << r.err;
    EXPECT_NE(r.err.find(c.expected), std::string::npos) << c.script << r.err;
    EXPECT_NE(r.err.find(c.found), std::string::npos) << c.script << r.err;
    json rep = readJson(report);
    EXPECT_EQ(rep["ended"], "expectation failed");
    EXPECT_EQ(rep["exitCode"], 1);
    EXPECT_NE(rep["message"].get<std::string>().find(where), std::string::npos);
  }
}

TEST_F(HeadlessRun, ExpectationsWaitDeviceTimeForWhatTheyNeed) {
  // The box comes after 30 s of device time; the file after 45 s more.
  fs::path im = image("sleep 30000\nmsgbox Late question\nsleep 45000\nwrite \\late.txt here\n");
  // Written by a Windows editor: a byte-order mark and CR LF line ends.
  fs::path s = script("\xEF\xBB\xBF" "expect msgbox \"Late question\"\r\nanswer yes\r\nexpect file \\late.txt \"here\"\r\n");
  fs::path report = dir / "report.json";
  Result r = devemu({"boot", "--headless", "--image", im.string(), "--script", s.string(), "--report", report.string()});
  ASSERT_EQ(r.code, 0) << r.err;
  json rep = readJson(report);
  // The probe is done: with no program left the run ends, whatever the kernel still waits on.
  EXPECT_EQ(rep["ended"], "programs ended");
  EXPECT_EQ(rep["deviceTimeMs"], 75000);
}

TEST_F(HeadlessRun, TheReportListsWindowsControlsAndWhatEachThreadWaitsOn) {
  fs::path im = image("checkbox\n");
  fs::path report = dir / "report.json";
  fs::path s = script("click 100\nexpect checked 100\n");
  Result r = devemu({"run", "\\Windows\\probe.exe", "--headless", "--image", im.string(), "--script", s.string(),
                     "--report", report.string()});
  ASSERT_EQ(r.code, 0) << r.err;
  json rep = readJson(report);
  EXPECT_EQ(rep["ended"], "settled");
  EXPECT_EQ(rep["exitCode"], 0);
  json probe;
  for (auto& w : rep["windows"])
    if (w["text"] == "Probe") probe = w;
  ASSERT_FALSE(probe.is_null()) << rep.dump(1);
  EXPECT_EQ(probe["class"], "DevemuProbe");
  ASSERT_EQ(probe["controls"].size(), 1u);
  EXPECT_EQ(probe["controls"][0]["id"], 100);
  EXPECT_EQ(probe["controls"][0]["class"], "BUTTON");
  EXPECT_EQ(probe["controls"][0]["text"], "Tick me");
  EXPECT_EQ(probe["controls"][0]["checked"], 1);
  // The probe's one thread waits for its next message.
  int probeWaits = 0;
  for (auto& w : rep["waits"])
    if (w.get<std::string>().find("probe.exe thread") != std::string::npos) {
      ++probeWaits;
      EXPECT_NE(w.get<std::string>().find("GetMessage"), std::string::npos) << w;
    }
  EXPECT_EQ(probeWaits, 1) << rep["waits"];
}

TEST_F(HeadlessRun, ScreenshotsSortInTheOrderTheyWereTaken) {
  fs::path im = image("msgbox One\nsleep 1000\nmsgbox Two\n");
  fs::path shots = dir / "shots", report = dir / "report.json";
  fs::path s = script("answer yes\nscreenshot between\nanswer yes\n");
  Result r = devemu({"boot", "--headless", "--image", im.string(), "--script", s.string(), "--screenshots",
                     shots.string(), "--report", report.string()});
  ASSERT_EQ(r.code, 0) << r.err;
  std::vector<std::string> names;
  for (auto& e : fs::directory_iterator(shots)) names.push_back(e.path().filename().string());
  std::sort(names.begin(), names.end());
  EXPECT_EQ(names, (std::vector<std::string>{"0001-msgbox.png", "0002-between.png", "0003-msgbox.png",
                                             "0004-final.png"}));
  json rep = readJson(report);
  ASSERT_EQ(rep["screenshots"].size(), 4u);
  for (size_t i = 0; i < names.size(); ++i) {
    EXPECT_EQ(fs::path(rep["screenshots"][i].get<std::string>()).filename(), names[i]);
    EXPECT_EQ(slurp(shots / names[i]).substr(0, 8), std::string("\x89PNG\r\n\x1a\n"));
  }
}

TEST_F(HeadlessRun, DeviceTimeLimitEndsTheRunAfterTheScript) {
  fs::path im = image("sleeps 1000 50\nwrite \\never.txt x\n");
  fs::path report = dir / "report.json";
  Result r = devemu({"boot", "--headless", "--image", im.string(), "--max-device-time", "10000", "--report",
                     report.string()});
  // A run the limit cut short is no pass.
  EXPECT_EQ(r.code, 1) << r.err;
  json rep = readJson(report);
  EXPECT_EQ(rep["ended"], "device time limit");
  EXPECT_EQ(rep["deviceTimeMs"], 10000);
  // A script that needs more time than the limit allows fails.
  fs::path s = script("wait 20000\n");
  Result cut = devemu({"boot", "--headless", "--image", im.string(), "--max-device-time", "10000", "--script",
                       s.string(), "--report", report.string()});
  EXPECT_EQ(cut.code, 1);
  EXPECT_NE(cut.err.find("device time limit"), std::string::npos) << cut.err;
  EXPECT_EQ(readJson(report)["ended"], "device time limit");
}

TEST_F(HeadlessRun, ARebootBootsAgainOnTheStateTheDeviceLeft) {
  fs::path im = image("reboot-once \\marker.txt\nmsgbox After reboot\n");
  fs::path report = dir / "report.json", trace = dir / "trace.jsonl";
  fs::path s = script("answer \"After reboot\" yes\nexpect file \\marker.txt \"rebooted\"\n");
  Result r = devemu({"boot", "--headless", "--image", im.string(), "--script", s.string(), "--report", report.string(),
                     "--trace", trace.string()});
  ASSERT_EQ(r.code, 0) << r.err;
  json rep = readJson(report);
  EXPECT_EQ(rep["boots"], 2);
  EXPECT_EQ(calls(readTrace(trace), "Reboot").size(), 1u);
  // The shipped image is never changed.
  EXPECT_FALSE(fs::exists(im / "fs" / "marker.txt"));
}

TEST_F(HeadlessRun, StateFolderCarriesFilesFromOneBootToTheNext) {
  fs::path im = image("write \\count.txt first boot\n");
  fs::path state = dir / "state";
  Result first = devemu({"boot", "--headless", "--image", im.string(), "--state", state.string()});
  ASSERT_EQ(first.code, 0) << first.err;
  EXPECT_EQ(slurp(state / "fs" / "count.txt"), "first boot");
  // The second boot runs from the state, not the image: its probe does something else.
  put(state / "fs" / "Windows" / "probe.txt", "block\n");
  fs::path s = script("expect file \\count.txt \"first boot\"\n");
  Result second = devemu({"boot", "--headless", "--image", im.string(), "--state", state.string(), "--script",
                          s.string()});
  EXPECT_EQ(second.code, 0) << second.err;
  EXPECT_FALSE(fs::exists(im / "fs" / "count.txt"));
}

TEST_F(HeadlessRun, ASecondBootWithStateSeesTheFirstBootsRegistryWrite) {
  fs::path im = image("regset HKCU\\ControlPanel\\Backlight ACPrescale 7\n");
  fs::path state = dir / "state";
  fs::path none = script("expect registry HKCU\\ControlPanel\\Backlight ACPrescale missing\n", "none.script");
  fs::path seven = script("expect registry HKEY_CURRENT_USER\\ControlPanel\\Backlight ACPrescale 7\n", "seven.script");
  // The write lands after the first step's settle; the image itself never has it.
  Result fresh = devemu({"boot", "--headless", "--image", im.string(), "--script", seven.string()});
  EXPECT_EQ(fresh.code, 0) << fresh.err;
  Result first = devemu({"boot", "--headless", "--image", im.string(), "--state", state.string()});
  ASSERT_EQ(first.code, 0) << first.err;
  // The second boot does not write: what it sees comes from the first.
  put(state / "fs" / "Windows" / "probe.txt", "block\n");
  Result second = devemu({"boot", "--headless", "--image", im.string(), "--state", state.string(), "--script",
                          seven.string()});
  EXPECT_EQ(second.code, 0) << second.err;
  // Without --state every run starts from the image again.
  fs::path quiet = image("block\n", "", "quiet");
  Result other = devemu({"boot", "--headless", "--image", quiet.string(), "--script", none.string()});
  EXPECT_EQ(other.code, 0) << other.err;
  Result wrong = devemu({"boot", "--headless", "--image", im.string(), "--state", state.string(), "--script",
                         none.string()});
  EXPECT_EQ(wrong.code, 1);
  EXPECT_NE(wrong.err.find("found dword 7"), std::string::npos) << wrong.err;
}

TEST_F(HeadlessRun, ClockAndTimeZoneStepsSetTheDevicesClock) {
  fs::path im = image("sleep 1000\nclock\nsleep 1000\nclock\nsleep 1000\nclock\n");
  fs::path s = script(
      "settime 2024-03-31 01:59:30\n"
      "wait 1000\n"
      "timezone -60 10.5.0/3 3.5.0/2 -60\n"
      "wait 1000\n"
      "timezone 300\n");
  fs::path trace = dir / "trace.jsonl";
  Result r = devemu({"run", "probe", "--headless", "--image", im.string(), "--script", s.string(), "--trace",
                     trace.string()});
  ASSERT_EQ(r.code, 0) << r.err;
  // Time-zone ids: 1 standard (rules set), 0 unknown (no daylight saving).
  EXPECT_NE(r.err.find("clock 2024-03-31 01:59:31 bias 0 daylight-bias 0 zone 0"), std::string::npos) << r.err;
  EXPECT_NE(r.err.find("clock 2024-03-31 01:59:32 bias -60 daylight-bias -60 zone 1"), std::string::npos) << r.err;
  EXPECT_NE(r.err.find("clock 2024-03-31 01:59:33 bias 300 daylight-bias 0 zone 0"), std::string::npos) << r.err;
  EXPECT_EQ(calls(readTrace(trace), "OperatorTimeZone").size(), 2u);
  EXPECT_EQ(calls(readTrace(trace), "OperatorSetTime").size(), 1u);
}

// The whole zone record from a script: rule or absolute dates with minutes, both
// biases and the names.
TEST_F(HeadlessRun, TheTimeZoneStepSetsTheWholeZoneRecord) {
  fs::path im = image("sleep 1000\nzone\n");
  fs::path s = script("timezone 210 11.1.0/2:30 2025-03-09T02:15 -30 15 \"Island Standard\" \"Island Summer\"\n");
  Result r = devemu({"run", "probe", "--headless", "--image", im.string(), "--script", s.string()});
  ASSERT_EQ(r.code, 0) << r.err;
  EXPECT_NE(r.err.find("zone \"Island Standard\" 0-11-1/0 02:30 bias 15 \"Island Summer\" 2025-3-9/0 02:15 bias -30"),
            std::string::npos)
      << r.err;
}

TEST_F(HeadlessRun, ABusyLoopEndsTheRunNamingTheThreadInsteadOfHanging) {
  fs::path im = image("msgbox Ready?\nspin\n");
  fs::path report = dir / "report.json", tmp = dir / "tmp";
  fs::create_directories(tmp);
  Result r = devemu({"run", "probe", "--headless", "--image", im.string(), "--script", script("answer yes\n").string(),
                     "--report", report.string(), "--watchdog", "50"},
                    "env -u DISPLAY -u WAYLAND_DISPLAY TMPDIR=" + shellQuote(tmp.string()));
  // Leaving at once still takes the temporary copy of the image with it.
  EXPECT_TRUE(fs::is_empty(tmp));
  EXPECT_EQ(r.code, 1);
  EXPECT_NE(r.err.find("thread"), std::string::npos) << r.err;
  EXPECT_NE(r.err.find("of probe.exe"), std::string::npos) << r.err;
  json rep = readJson(report);
  EXPECT_EQ(rep["ended"], "error");
  EXPECT_NE(rep["message"].get<std::string>().find("busy loop"), std::string::npos);
}

TEST_F(HeadlessRun, DebugOutputGoesToStandardError) {
  fs::path im = image("debug Found PART_REG_FAT -> \\Flash, index 1\n");
  Result r = devemu({"run", "\\Windows\\Selvix.exe", "--headless", "--image", im.string()});
  EXPECT_EQ(r.code, 0) << r.err;
  EXPECT_NE(r.err.find("Found PART_REG_FAT -> \\Flash, index 1\n"), std::string::npos) << r.err;
}

// Stopping a run from outside (Ctrl-C, kill) takes its temporary copy of the
// image with it, and the trace it was writing.
TEST_F(HeadlessRun, InterruptedRunLeavesNoWorkingCopyBehind) {
  fs::path im = image("msgbox Waiting\n");
  fs::path tmp = dir / "tmp", trace = dir / "trace.jsonl";
  fs::create_directories(tmp);
  fs::path s = script("wait 600000\n");
  for (int sig : {SIGINT, SIGTERM}) {
    fs::remove(trace);
    pid_t pid = fork();
    if (pid == 0) {
      setenv("TMPDIR", tmp.c_str(), 1);
      unsetenv("DISPLAY");
      unsetenv("WAYLAND_DISPLAY");
      execl(devemuBinary().c_str(), "devemu", "run", "probe", "--headless", "--realtime", "--image", im.c_str(),
            "--script", s.c_str(), "--trace", trace.c_str(), static_cast<char*>(nullptr));
      _exit(127);
    }
    ASSERT_GT(pid, 0);
    // The wait step is under way once the trace, written beside its place, shows it
    // (the run lasts ten minutes of host time otherwise; this only waits for the
    // process to get there).
    const fs::path live = trace.string() + ".tmp" + std::to_string(pid);
    bool waiting = false;
    for (int i = 0; i < 3000 && !waiting; ++i) {
      waiting = slurp(live).find("\"step\":\"wait 600000\"") != std::string::npos;
      if (!waiting) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    EXPECT_TRUE(waiting);
    EXPECT_FALSE(fs::is_empty(tmp));
    kill(pid, sig);
    int st = 0;
    waitpid(pid, &st, 0);
    ASSERT_TRUE(WIFEXITED(st)) << sig;
    EXPECT_EQ(WEXITSTATUS(st), 1);  // the run ended itself as a failed run
    EXPECT_TRUE(fs::is_empty(tmp)) << sig;
    // The run ended itself: its trace is whole, under its name, and nothing is left beside it.
    EXPECT_FALSE(fs::exists(live)) << sig;
    std::string t = slurp(trace);
    ASSERT_FALSE(t.empty()) << sig;
    EXPECT_EQ(t.back(), '\n') << sig;
    std::istringstream lines(t);
    for (std::string line; std::getline(lines, line);) EXPECT_TRUE(json::accept(line)) << line;
  }
}

}  // namespace
}  // namespace emutest
