// How a run ends and what it leaves for a CI pipeline: the exit code, the report,
// the JUnit file, the final screenshot and the summary, on every way a run can end.
#include <nlohmann/json.hpp>
#include <sys/stat.h>

#include "emulator/devemu_support.h"

namespace emutest {
namespace {

using Ending = Devemu;

// The path of a file in the source tree, used for the shipped scenario scripts and the default
// image.
fs::path shipped(const std::string& rel) { return fs::path(DEVEMU_SOURCE_DIR) / rel; }

// The JUnit file's test cases: name -> the element, as written.
std::map<std::string, std::string> testCases(const std::string& x) {
  std::map<std::string, std::string> out;
  // Each "<testcase " opening tag is taken in turn, and the next search starts one byte past the
  // last match.
  for (size_t at = x.find("<testcase "); at != std::string::npos; at = x.find("<testcase ", at + 1)) {
    // 7 is the length of ` name="`, so nameAt points at the first character of the name, which
    // runs to the next quote.
    size_t nameAt = x.find(" name=\"", at) + 7;
    std::string name = x.substr(nameAt, x.find('"', nameAt) - nameAt);
    size_t end = x.find('>', at);
    // A self-closing element ends at its '>'. Otherwise the text runs up to "</testcase>", so any
    // <failure> or <error> child is kept. Neither end marker is copied.
    if (x[end - 1] != '/') end = x.find("</testcase>", at);
    // If two test cases share a name, the later one replaces the earlier one in the map.
    out[name] = x.substr(at, end - at);
  }
  return out;
}

// DISPLAY points at a display that does not exist and --headless is not given, so devemu must
// notice the missing display, run without a window and still end.
TEST_F(Ending, ADisplayThatIsNotThereRunsHeadlessAndEnds) {
  fs::path im = image("msgbox Ready?\n");
  fs::path junit = dir / "junit.xml";
  // `timeout` only guards the test against the hang this is about.
  const std::string deadDisplay = "env -u WAYLAND_DISPLAY -u SDL_VIDEODRIVER DISPLAY=:999 timeout 120";
  Result r = devemu({"run", "probe", "--image", im.string(), "--script", script("answer yes\n").string(), "--junit",
                     junit.string()},
                    deadDisplay);
  EXPECT_EQ(r.code, 0) << r.out << r.err;
  // No "window ready" line means no window was opened.
  EXPECT_EQ(r.out.find("window ready"), std::string::npos) << r.out;
  EXPECT_TRUE(fs::exists(junit));
  // demo on the same dead display says "no display" and still writes its JUnit file into --out.
  Result demo = devemu({"demo", "--out", (dir / "demo").string()}, deadDisplay);
  EXPECT_EQ(demo.code, 0) << demo.out << demo.err;
  EXPECT_NE(demo.out.find("no display"), std::string::npos) << demo.out;
  EXPECT_TRUE(fs::exists(dir / "demo" / "junit.xml"));
}

TEST_F(Ending, TheCardOutFactoryRunFailsAndItsJunitHasEveryTickedTest) {
  fs::path im = dir / "factory";
  ASSERT_EQ(devemu({"image", "new", im.string()}).code, 0);
  std::string toml = slurp(im / "device.toml");
  // 15 is the length of "inserted = true", so exactly that text is replaced. This takes the card
  // out of the default image.
  toml.replace(toml.find("inserted = true"), 15, "inserted = false");
  put(im / "device.toml", toml);
  fs::path junit = dir / "junit.xml", report = dir / "report.json", shots = dir / "shots";
  fs::path s = shipped("scenarios/factory-all-yes.script");
  Result r = devemu({"boot", "--headless", "--image", im.string(), "--script", s.string(), "--junit", junit.string(),
                     "--report", report.string(), "--screenshots", shots.string()});
  // ASSERT because the checks below read the JUnit file and the report, which only a run that
  // ended this way leaves.
  ASSERT_EQ(r.code, 1) << r.err;
  std::string x = slurp(junit);
  auto cases = testCases(x);
  // The six component tests before the card must be present, and none may hold a failure.
  for (const char* passed : {"Calibration", "Brightness", "Display", "Key", "Voice", "GPS"}) {
    ASSERT_TRUE(cases.count(passed)) << passed << "\n" << x;
    EXPECT_EQ(cases[passed].find("<failure"), std::string::npos) << x;
  }
  // The card's notice said FAIL where the script expected OK: the run ended there.
  ASSERT_TRUE(cases.count("SD/MMC")) << x;
  // Either a failure or an error is accepted for the card, since the test only needs the card's
  // test case to be marked bad.
  EXPECT_TRUE(cases["SD/MMC"].find("<failure") != std::string::npos ||
              cases["SD/MMC"].find("<error") != std::string::npos)
      << x;
  ASSERT_TRUE(cases.count("Battery")) << x;
  // Battery comes after the card, so it never ran. Its error must name the script's file and then
  // a line number.
  EXPECT_NE(cases["Battery"].find("<error message=\"not run: the run ended at " + s.string() + ":"), std::string::npos)
      << x;
  ASSERT_TRUE(cases.count("run")) << x;
  EXPECT_NE(cases["run"].find("<failure"), std::string::npos) << x;
  // The "run" test case carries the overall failure and points at a screenshot inside the
  // --screenshots folder.
  EXPECT_NE(cases["run"].find("last screenshot: " + (shots / "").string()), std::string::npos) << x;
  // 9 test cases: the 8 component tests and "run".
  EXPECT_NE(x.find("<testsuite name=\"Selvix\" tests=\"9\""), std::string::npos) << x;
  // At least one of the failure or error counts must be non-zero.
  EXPECT_EQ(x.find("failures=\"0\" errors=\"0\""), std::string::npos) << x;
  EXPECT_NE(x.find("timestamp=\""), std::string::npos) << x;
  json rep = readJson(report);
  EXPECT_EQ(rep["exitCode"], 1);
  EXPECT_EQ(rep["ended"], "expectation failed");
  EXPECT_TRUE(fs::exists(rep["screenshots"].back().get<std::string>()));
  // The last screenshot listed in the report is the final one, and it must exist on disk.
  EXPECT_NE(rep["screenshots"].back().get<std::string>().find("final"), std::string::npos);
}

TEST_F(Ending, ABusyLoopStillWritesACompleteReportJunitAndFinalScreenshot) {
  fs::path im = image("msgbox Ready?\nspin\n");
  fs::path report = dir / "report.json", junit = dir / "junit.xml", shots = dir / "shots";
  Result r = devemu({"run", "probe", "--headless", "--image", im.string(), "--script", script("answer yes\n").string(),
                     "--report", report.string(), "--junit", junit.string(), "--screenshots", shots.string(),
                     "--watchdog", "50"});
  EXPECT_EQ(r.code, 1) << r.err;
  json rep = readJson(report);
  // These keys must be present even when the run ends on a busy loop.
  for (const char* key : {"problems", "windows", "waits", "processes", "screenshots", "message"})
    EXPECT_TRUE(rep.contains(key)) << key << "\n" << rep.dump(1);
  EXPECT_NE(rep["message"].get<std::string>().find("busy loop"), std::string::npos) << rep.dump(1);
  EXPECT_NE(rep["processes"].dump().find("probe.exe"), std::string::npos) << rep.dump(1);
  ASSERT_FALSE(rep["screenshots"].empty());
  EXPECT_TRUE(fs::exists(rep["screenshots"].back().get<std::string>()));
  std::string x = slurp(junit);
  EXPECT_NE(x.find("name=\"run\""), std::string::npos) << x;
  EXPECT_NE(x.find("busy loop"), std::string::npos) << x;
  // The summary is printed on this ending too.
  EXPECT_NE(r.out.find("devemu: ended: error"), std::string::npos) << r.out;
}

TEST_F(Ending, ADeviceThatCannotBootAfterItsRebootIsADeviceFailure) {
  // The probe reboots the device once. Without launcher.exe, the boot after that reboot cannot
  // start anything. The first boot starts the probe that is named on the command line.
  fs::path im = image("reboot-once \\Windows\\flag.txt\n");
  fs::remove(im / "fs" / "Windows" / "launcher.exe");
  fs::path report = dir / "report.json", junit = dir / "junit.xml";
  Result r = devemu({"run", "probe", "--headless", "--image", im.string(), "--report", report.string(), "--junit",
                     junit.string()});
  // Exit 1, a device failure, not the exit 2 used for a bad image, because the image did boot
  // once.
  EXPECT_EQ(r.code, 1) << r.err;
  json rep = readJson(report);
  EXPECT_EQ(rep["exitCode"], 1);
  EXPECT_NE(rep["message"].get<std::string>().find("cannot boot after a reboot"), std::string::npos) << rep.dump(1);
  EXPECT_NE(slurp(junit).find("cannot boot after a reboot"), std::string::npos);
}

TEST_F(Ending, BootAndRunPrintASummaryAndTheDeviceLinesAreMarked) {
  fs::path im = image("debug hello from the device\nmsgbox Ready?\n");
  fs::path report = dir / "report.json";
  Result r = devemu({"run", "probe", "--headless", "--image", im.string(), "--script",
                     script("expect msgbox \"Not this\"\n").string(), "--report", report.string(), "--step-limit",
                     "100"});
  EXPECT_EQ(r.code, 1);
  EXPECT_NE(r.out.find("devemu: ended: expectation failed: "), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("exit code 1"), std::string::npos) << r.out;
  // The summary puts two spaces after "report:".
  EXPECT_NE(r.out.find("report:  " + report.string()), std::string::npos) << r.out;
  // Lines the device prints go to standard error, each starting with "[device] ".
  EXPECT_NE(r.err.find("[device] hello from the device\n"), std::string::npos) << r.err;
  Result quiet = devemu({"run", "probe", "--headless", "--image", im.string(), "--quiet"});
  EXPECT_EQ(quiet.code, 0) << quiet.err;
  // With --quiet, a run that passes prints nothing at all on standard output.
  EXPECT_EQ(quiet.out, "");
  // The shipped factory run lists its result log.
  Result factory = devemu({"boot", "--headless", "--script", shipped("scenarios/factory-all-yes.script").string()});
  // No --image is given here, and the shipped factory script is expected to pass.
  EXPECT_EQ(factory.code, 0) << factory.err;
  // The result log starts with "Result", then a blank line, then the calibration verdict.
  EXPECT_NE(factory.out.find("--- result log ---\nResult\n\nCalibration:OK\n"), std::string::npos) << factory.out;
  EXPECT_NE(factory.out.find("devemu: ended: programs ended"), std::string::npos) << factory.out;
}

TEST_F(Ending, PowerOffIsTracedAsWhatEndedTheProgramAndAFailedStepWithItsOutcome) {
  fs::path im = image("msgbox Waiting\n");
  fs::path trace = dir / "trace.jsonl";
  Result r = devemu({"run", "probe", "--headless", "--image", im.string(), "--trace", trace.string(), "--script",
                     script("wait 10\nexpect msgbox \"Other\"\n").string(), "--step-limit", "50"});
  EXPECT_EQ(r.code, 1) << r.err;
  bool killed = false, failed = false;
  for (auto& rec : readTrace(trace)) {
    // The probe must never appear as exiting by itself, since it was still showing its message box
    // when the run ended.
    if (rec["call"] == "ProcessExit") {
      EXPECT_NE(rec["path"], "\\Windows\\probe.exe") << rec.dump();
    }
    // It appears instead as killed, with "power off" as the reason.
    if (rec["call"] == "ProcessKilled" && rec["path"] == "\\Windows\\probe.exe") {
      killed = true;
      EXPECT_EQ(rec["reason"], "power off");
    }
    if (rec["call"] == "StepFailed") {
      failed = true;
      EXPECT_EQ(rec["line"], 2);
      EXPECT_NE(rec["message"].get<std::string>().find("expected the message box \"Other\""), std::string::npos);
    }
  }
  EXPECT_TRUE(killed);
  EXPECT_TRUE(failed);
}

// Outputs that cannot be written are found before the run: exit 2, and nothing is
// written (no trace, no screenshots, no state folder, no temporary file).
TEST_F(Ending, UnwritableOrMisplacedOutputsAreRefusedBeforeTheRun) {
  fs::path im = image("msgbox Ready?\n");
  fs::path s = script("answer yes\n");
  fs::path out = dir / "out";
  fs::create_directories(out / "a-folder");
  fs::path trace = out / "trace.jsonl", state = dir / "state";
  struct Case {
    std::vector<std::string> args;
    std::string says;
  } cases[] = {
      {{"--junit", (out / "a-folder").string()}, "is a folder"},
      {{"--report", (out / "missing" / "report.json").string()}, "no such folder"},
      {{"--screenshots", "/proc/devemu-shots"}, "/proc/devemu-shots"},
      {{"--screenshots", (out / "a-file" / "shots").string()}, "a-file"},
      {{"--report", s.string()}, "would overwrite the script"},
      {{"--junit", (im / "registry.reg").string()}, "into the image"},
      {{"--report", (out / "same.xml").string(), "--junit", (out / "same.xml").string()}, "named for both"},
  };
  // A plain file where the --screenshots case needs a folder. It is written before any run, so
  // that case sees it.
  put(out / "a-file", "x");
  for (auto& c : cases) {
    // Every run names all the outputs, so the checks after the loop show that none of them was
    // created by any refused run.
    std::vector<std::string> args = {"run",     "probe",          "--headless",  "--image",     im.string(),
                                     "--script", s.string(),      "--trace",     trace.string(), "--state",
                                     state.string(), "--screenshots", (out / "shots").string()};
    // A case that gives its own --screenshots drops the base pair, the last two entries, so the
    // option appears only once.
    if (c.args[0] == "--screenshots") args.resize(args.size() - 2);
    args.insert(args.end(), c.args.begin(), c.args.end());
    Result r = devemu(args);
    EXPECT_EQ(r.code, 2) << c.says << "\n" << r.err;
    EXPECT_NE(r.err.find(c.says), std::string::npos) << c.says << "\n" << r.err;
  }
  EXPECT_FALSE(fs::exists(trace));
  EXPECT_FALSE(fs::exists(state));
  EXPECT_FALSE(fs::exists(out / "shots"));
  EXPECT_FALSE(fs::exists("/proc/devemu-shots"));
  EXPECT_EQ(slurp(s), "answer yes\n");
  EXPECT_EQ(slurp(im / "registry.reg"), "REGEDIT4\n\n");
  // Only what the test made is there: no probe or temporary files.
  std::vector<std::string> left;
  // The names of every entry under out, at any depth, so a leftover probe or temporary file would
  // show up.
  for (auto& e : fs::recursive_directory_iterator(out)) left.push_back(e.path().filename().string());
  std::sort(left.begin(), left.end());
  EXPECT_EQ(left, (std::vector<std::string>{"a-file", "a-folder"}));
  // A program the image cannot start is the image's fault: exit 2, and still nothing written.
  Result missing = devemu({"run", "\\Windows\\missing.exe", "--headless", "--image", im.string(), "--trace",
                           trace.string(), "--state", state.string(), "--screenshots", (out / "shots").string()});
  // A program that is not in the image is refused with exit 2, and before any output is written.
  EXPECT_EQ(missing.code, 2) << missing.err;
  EXPECT_FALSE(fs::exists(trace));
  EXPECT_FALSE(fs::exists(state));
  EXPECT_FALSE(fs::exists(out / "shots"));
}

// A full disk is a failed run, not a green one; a device node or a link named as
// the output is written through, never replaced.
TEST_F(Ending, FailedWritesExitOneNamingTheFileAndLinksAreWrittenThrough) {
  // Without /dev/full there is no way to make a write fail here.
  if (!fs::exists("/dev/full")) GTEST_SKIP() << "no /dev/full here";
  fs::path im = image("msgbox Ready?\n");
  fs::path s = script("answer yes\n");
  for (const char* opt : {"--report", "--junit", "--trace"}) {
    // Each output in turn goes to /dev/full, where every write fails because the disk is full.
    Result r = devemu({"run", "probe", "--headless", "--image", im.string(), "--script", s.string(), opt, "/dev/full"});
    EXPECT_EQ(r.code, 1) << opt << "\n" << r.err;
    EXPECT_NE(r.err.find("/dev/full"), std::string::npos) << opt << "\n" << r.err;
    struct stat st {};
    ASSERT_EQ(stat("/dev/full", &st), 0);
    // /dev/full must still be a character device. Writing a temporary file and renaming it over
    // the path would have replaced it.
    EXPECT_TRUE(S_ISCHR(st.st_mode)) << opt << " replaced /dev/full";
  }
  fs::path target = dir / "kept" / "report.json", link = dir / "report-link.json";
  put(target, "old");
  fs::create_symlink(target, link);
  // The report is named by a link, so it must be written into the file the link points at, while
  // the link stays a link.
  Result r = devemu({"run", "probe", "--headless", "--image", im.string(), "--script", s.string(), "--report",
                     link.string()});
  EXPECT_EQ(r.code, 0) << r.err;
  EXPECT_TRUE(fs::is_symlink(link));
  EXPECT_EQ(readJson(target)["exitCode"], 0);
}

TEST_F(Ending, TheCommandLineGreetsAndNamesItsCommands) {
  // With no arguments, devemu greets, exits 0 and lists the four commands.
  Result bare = devemu({});
  EXPECT_EQ(bare.code, 0);
  for (const char* cmd : {"boot", "run", "image", "demo"}) EXPECT_NE(bare.out.find(cmd), std::string::npos) << bare.out;
  Result unknown = devemu({"fly"});
  EXPECT_EQ(unknown.code, 2);
  EXPECT_NE(unknown.err.find("unknown command \"fly\""), std::string::npos) << unknown.err;
  EXPECT_NE(unknown.err.find("boot, run, image, demo"), std::string::npos) << unknown.err;
  Result version = devemu({"--version"});
  EXPECT_EQ(version.code, 0);
  // rfind with position 0 is 0 only when the output starts with "devemu ".
  EXPECT_EQ(version.out.rfind("devemu ", 0), 0u) << version.out;
}

TEST_F(Ending, TapsAndDragsOffTheScreenAreBadScripts) {
  fs::path im = image("msgbox Ready?\n");  // 320x240
  // The screen is 320x240, so x runs from 0 to 319 and y from 0 to 239. Each step puts one
  // coordinate just past the edge or far past it.
  for (const char* step : {"tap 320 10", "tap 10 240", "drag 0 0 10 400", "drag 400 0 0 0"}) {
    fs::path s = script(std::string("answer yes\n") + step + "\n");
    Result r = devemu({"run", "probe", "--headless", "--image", im.string(), "--script", s.string()});
    EXPECT_EQ(r.code, 2) << step;
    EXPECT_NE(r.err.find(s.string() + ":2:"), std::string::npos) << step << "\n" << r.err;
    EXPECT_NE(r.err.find("off the 320x240 screen"), std::string::npos) << r.err;
  }
}

TEST_F(Ending, TwoDemosWriteIntoFoldersOfTheirOwn) {
  fs::path im = image("msgbox Ready?\n");
  fs::path s = script("answer yes\n");
  // Takes the report path from the summary's "report:" line, starting at its first '/'. It returns
  // an empty string if there is no such line.
  auto reportOf = [](const std::string& out) {
    auto at = out.find("report:");
    if (at == std::string::npos) return std::string();
    auto line = out.substr(at, out.find('\n', at) - at);
    return line.substr(line.find('/'));
  };
  Result a = devemu({"demo", "--headless", "--image", im.string(), "--script", s.string()});
  Result b = devemu({"demo", "--headless", "--image", im.string(), "--script", s.string()});
  ASSERT_EQ(a.code, 0) << a.err;
  ASSERT_EQ(b.code, 0) << b.err;
  std::string ra = reportOf(a.out), rb = reportOf(b.out);
  // Two demos with no --out must pick different folders.
  EXPECT_NE(ra, rb);
  EXPECT_TRUE(fs::exists(ra)) << a.out;
  EXPECT_TRUE(fs::exists(rb)) << b.out;
  // These folders were chosen by devemu, not made under dir, so TearDown would not remove them.
  for (auto& r : {ra, rb}) fs::remove_all(fs::path(r).parent_path());
  // --out and --screenshots put them where they are asked to go.
  Result c = devemu({"demo", "--headless", "--image", im.string(), "--script", s.string(), "--out",
                     (dir / "demo").string(), "--screenshots", (dir / "pictures").string()});
  ASSERT_EQ(c.code, 0) << c.err;
  EXPECT_TRUE(fs::exists(dir / "demo" / "report.json"));
  EXPECT_TRUE(fs::exists(dir / "demo" / "junit.xml"));
  // The screenshots go to the --screenshots folder, not into --out.
  EXPECT_FALSE(fs::is_empty(dir / "pictures"));
}

}  // namespace
}  // namespace emutest
