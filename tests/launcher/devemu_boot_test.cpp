// The shipped images booted by the built devemu, headless, under a script: the
// launcher's whole run from boot, through an update and its reboot, and the
// daylight-saving change of the clock.
#include "notify.h"
#include "pkfuncs.h"
#include "emulator/devemu_support.h"

#include <nlohmann/json.hpp>

namespace lt {
namespace {

using emutest::json;
namespace fs = std::filesystem;

// Boots a shipped image with the built devemu binary, headless and under a script, and checks the
// trace the run leaves behind. The trace is JSON Lines: TraceOf parses each non-empty line into
// one record. Calls keeps only the records whose "call" field matches, and each case's check
// asserts on those. The script is written into the fixture's folder before the run and the trace
// is read after it, so the two depend on that order.
std::vector<json> TraceOf(const fs::path& file) {
  std::vector<json> out;
  std::istringstream in(emutest::slurp(file));
  for (std::string line; std::getline(in, line);)
    if (!line.empty()) out.push_back(json::parse(line));
  return out;
}

// The filtered records keep the trace's order, so index 0 is the earliest such call.
std::vector<json> Calls(const std::vector<json>& trace, const std::string& call) {
  std::vector<json> out;
  for (auto& r : trace)
    if (r["call"] == call) out.push_back(r);
  return out;
}

// Returns the script text itself from the scenarios folder, not its path; it goes into
// BootCase::script.
std::string Scenario(const std::string& name) {
  return emutest::slurp(std::string(DEVEMU_SOURCE_DIR) + "/scenarios/" + name);
}

// name doubles as the test's name; image is a folder under images; check receives the whole parsed
// trace.
struct BootCase {
  const char* name;
  const char* image;
  std::string script;
  std::function<void(const std::vector<json>&)> check;
};

// Without this, gtest would print the case's raw bytes in its messages.
void PrintTo(const BootCase& c, std::ostream* os) { *os << c.name; }

class ShippedImage : public emutest::Devemu, public ::testing::WithParamInterface<BootCase> {};

TEST_P(ShippedImage, BootsToWhatTheImageHolds) {
  const BootCase& c = GetParam();
  // A missing binary skips the case rather than failing it.
  if (!fs::exists(emutest::devemuBinary())) GTEST_SKIP() << "devemu not built";
  emutest::put(dir / "run.script", c.script);
  // --max-device-time 300000 caps the run in device time, and --trace names the file that TraceOf
  // reads afterwards.
  auto r = devemu({"boot", "--image", std::string(DEVEMU_SOURCE_DIR) + "/images/" + c.image, "--headless", "--script",
                   (dir / "run.script").string(), "--trace", (dir / "trace.jsonl").string(), "--max-device-time",
                   "300000"});
  // The captured output and error streams are printed only when the exit code is wrong.
  EXPECT_EQ(r.code, 0) << r.out << r.err;
  // The trace is read even after a failed exit, so the check still reports what did happen.
  auto trace = TraceOf(dir / "trace.jsonl");
  c.check(trace);
}

INSTANTIATE_TEST_SUITE_P(
    Launcher, ShippedImage,
    ::testing::Values(
        BootCase{"FactoryReachesTheTestStation", "default",
                 "wait 3000\nexpect process Selvix.exe running\nexpect window contains \"Hardware Test\"\n",
                 [](const std::vector<json>& t) {
                   // The factory image starts exactly one process, the test station, at trace time
                   // 0.
                   auto p = Calls(t, "CreateProcessW");
                   ASSERT_EQ(p.size(), 1u);
                   EXPECT_EQ(p[0]["path"], "\\Windows\\Selvix.exe");
                   EXPECT_EQ(p[0]["t"], 0);
                 }},
        BootCase{"NavigationImageStartsTheApplicationUntilExit", "navapp", Scenario("launcher-navapp.script"),
                 [](const std::vector<json>& t) {
                   auto p = Calls(t, "CreateProcessW");
                   ASSERT_EQ(p.size(), 1u);
                   EXPECT_EQ(p[0]["path"], "\\AppDisk\\KVAP01\\Shell.exe");
                 }},
        BootCase{"UpdateYesRebootsIntoVersionTwoWithItsDatabase", "update", Scenario("launcher-update-yes.script"),
                 [](const std::vector<json>& t) {
                   // Accepting the update first runs the updater, whose command line is the
                   // archive and the target folder joined by a comma. The shell starts only after
                   // the single reboot.
                   auto p = Calls(t, "CreateProcessW");
                   ASSERT_EQ(p.size(), 2u);
                   EXPECT_EQ(p[0]["path"], "\\windows\\ZORaveze.exe");
                   EXPECT_EQ(p[0]["cmdLine"], "\\SDMMC\\VIZAV.wzp,\\AppDisk\\");
                   EXPECT_EQ(p[1]["path"], "\\AppDisk\\KVAP01\\Shell.exe");
                   EXPECT_EQ(Calls(t, "Reboot").size(), 1u);
                   EXPECT_EQ(Calls(t, "SetCleanRebootFlag").size(), 1u);
                 }},
        BootCase{"UpdateNoStartsVersionOne", "update", Scenario("launcher-update-no.script"),
                 [](const std::vector<json>& t) {
                   // Declining means no reboot and no file deleted.
                   EXPECT_TRUE(Calls(t, "Reboot").empty());
                   EXPECT_TRUE(Calls(t, "DeleteFileW").empty());
                 }},
        // One minute before the spring transition; two minutes later the clock
        // reads an hour more.
        BootCase{"DaylightSavingMovesTheClockAtTheTransition", "default", Scenario("launcher-dst.script"),
                 [](const std::vector<json>& t) {
                   // substr(0, 16) compares the clock down to the minute only.
                   auto set = Calls(t, "SetLocalTime");
                   ASSERT_EQ(set.size(), 1u);
                   EXPECT_EQ(set[0]["time"].get<std::string>().substr(0, 16), "2025-03-30T03:00");
                   EXPECT_EQ(set[0]["t"], 61001);
                   // The last arming is the autumn transition that follows the spring one.
                   auto armed = Calls(t, "CeRunAppAtTime");
                   ASSERT_FALSE(armed.empty());
                   EXPECT_EQ(armed.back()["time"], "2025-10-26T03:00:00.000");
                   // The service's wait ends on its transition event, the third of its set.
                   auto waits = Calls(t, "WaitForMultipleObjects");
                   // WaitForMultipleObjects returns the index of the signalled object, so ret 2
                   // means the third handle, the transition event.
                   EXPECT_TRUE(std::any_of(waits.begin(), waits.end(), [](const json& r) {
                     return r["ret"] == 2 && r["objects"].size() == 3 &&
                            r["objects"][2] == "event \"ShellDSTEvent\"" && r["t"] == 61001;
                   }));
                   auto events = Calls(t, "CeRunAppAtEvent");
                   // Event 12 is the one under which the service registers the time-zone-change
                   // named event.
                   EXPECT_TRUE(std::any_of(events.begin(), events.end(), [](const json& r) {
                     return r["event"] == 12 && r["app"] == "\\\\.\\Notifications\\NamedEvents\\DSTTzChange";
                   }));
                 }}),
    [](const ::testing::TestParamInfo<BootCase>& i) { return std::string(i.param.name); });

}  // namespace
}  // namespace lt
