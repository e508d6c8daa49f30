// devemu on the shipped image: the factory scenario, the main job's output and
// the results as JUnit XML.
#include <algorithm>
#include <cstdlib>
#include <nlohmann/json.hpp>

#include "emulator/devemu_support.h"

namespace emutest {
namespace {

using Factory = Devemu;

fs::path shipped(const std::string& rel) { return fs::path(DEVEMU_SOURCE_DIR) / rel; }

TEST_F(Factory, AllYesScenarioPassesAndEveryResultLineBecomesATestCase) {
  fs::path junit = dir / "junit.xml", report = dir / "report.json", trace = dir / "trace.jsonl";
  Result r = devemu({"boot", "--headless", "--script", shipped("scenarios/factory-all-yes.script").string(), "--junit",
                     junit.string(), "--report", report.string(), "--trace", trace.string()});
  ASSERT_EQ(r.code, 0) << r.err;
  // The same image and script give the same trace, record for record.
  fs::path again = dir / "again.jsonl";
  ASSERT_EQ(devemu({"boot", "--headless", "--script", shipped("scenarios/factory-all-yes.script").string(), "--trace",
                    again.string()})
                .code,
            0);
  EXPECT_EQ(slurp(trace), slurp(again));
  EXPECT_NE(slurp(trace).find("\"call\":\"LoadLibraryW\""), std::string::npos);
  std::string x = slurp(junit);
  // Each case is named by its check box ("SD/MMC", though its line says "SD:OK") and
  // carries the device time it took.
  for (const char* name : {"Calibration", "Brightness", "Display", "Key", "Voice", "GPS", "SD/MMC", "Battery"}) {
    auto at = x.find(std::string("<testcase classname=\"Selvix\" name=\"") + name + "\" time=\"");
    ASSERT_NE(at, std::string::npos) << name << "\n" << x;
    EXPECT_EQ(x.substr(x.find('>', at) - 1, 2), "/>") << name << "\n" << x;
  }
  // The script waits 6 s after its stroke, which the pen draws at 10 ms a pixel.
  EXPECT_NE(x.find("name=\"Calibration\" time=\"7.800\""), std::string::npos) << x;
  EXPECT_NE(x.find("<testsuite name=\"Selvix\" tests=\"8\" failures=\"0\" errors=\"0\" skipped=\"0\" time=\""),
            std::string::npos)
      << x;
  json rep = readJson(report);
  EXPECT_EQ(rep["resultLog"],
            "Result\r\n\r\nCalibration:OK\r\nBrightness:OK\r\nDisplay:OK\r\nKey:OK\r\nVoice:OK\r\nGPS:OK\r\nSD:OK\r\n"
            "Battery:OK\r\n");
  // The station closed and the launcher ended with it; the shipped image is as it was.
  EXPECT_EQ(rep["ended"], "programs ended");
}

// The factory scenario's trace, record for record, against the one committed in
// tests/emulator/golden/. Speed work must leave it as it is; a change of what the
// device does is reviewed by regenerating the file:
//   DEVEMU_REGENERATE_GOLDEN=1 build/release/tests/test_emulator --gtest_filter=Factory.TraceMatchesGolden
TEST_F(Factory, TraceMatchesGolden) {
  fs::path golden = shipped("tests/emulator/golden/factory-all-yes.trace.jsonl"), trace = dir / "trace.jsonl";
  ASSERT_EQ(devemu({"boot", "--headless", "--script", shipped("scenarios/factory-all-yes.script").string(), "--trace",
                    trace.string()})
                .code,
            0);
  if (std::getenv("DEVEMU_REGENERATE_GOLDEN")) {
    fs::copy_file(trace, golden, fs::copy_options::overwrite_existing);
    GTEST_SKIP() << "wrote " << golden;
  }
  auto lines = [](const std::string& text) {
    std::vector<std::string> v;
    std::istringstream in(text);
    for (std::string l; std::getline(in, l);)
      if (!l.empty()) v.push_back(l);
    return v;
  };
  std::vector<std::string> want = lines(slurp(golden)), got = lines(slurp(trace));
  ASSERT_FALSE(want.empty()) << "no golden trace at " << golden;
  for (size_t i = 0; i < std::min(want.size(), got.size()); ++i)
    ASSERT_EQ(json::parse(got[i]), json::parse(want[i])) << "record " << i + 1 << " differs";
  EXPECT_EQ(got.size(), want.size()) << "records in the trace against the golden one";
}

TEST_F(Factory, EachNoScenarioPassesWithEveryTestFailed) {
  fs::path junit = dir / "junit.xml", report = dir / "report.json";
  Result r = devemu({"boot", "--headless", "--script", shipped("scenarios/factory-each-no.script").string(), "--junit",
                     junit.string(), "--report", report.string()});
  ASSERT_EQ(r.code, 0) << r.err;
  EXPECT_NE(slurp(junit).find("<testsuite name=\"Selvix\" tests=\"8\" failures=\"8\" errors=\"0\""), std::string::npos)
      << slurp(junit);
  EXPECT_EQ(readJson(report)["resultLog"],
            "Result\r\n\r\nCalibration:FAIL\r\nBrightness:FAIL\r\nDisplay:FAIL\r\nKey:FAIL\r\nVoice:FAIL\r\nGPS:FAIL\r\n"
            "SD/MMC:FAIL\r\nBattery:FAIL\r\n");
}

TEST_F(Factory, ANoAnswerIsAFailedTestCase) {
  fs::path s = script(
      "expect window contains \"Hardware Test\"\n"
      // Only the backlight stays ticked.
      "click 1002\nclick 1001\nclick 1003\nclick 1004\nclick 1005\nclick 1020\nclick 1030\n"
      // The panel is not calibrated yet: the clicks still land on their boxes.
      "expect checked 1000\nexpect unchecked 1002\nexpect unchecked 1001\nexpect unchecked 1003\n"
      "expect unchecked 1004\nexpect unchecked 1005\nexpect unchecked 1020\nexpect unchecked 1030\n"
      "click 1007\n"
      "answer \"Is lcd bright ?\" no\n"
      "expect control 1012 \"Result\\r\\n\\r\\nBrightness:FAIL\\r\\n\"\n");
  fs::path junit = dir / "junit.xml", report = dir / "report.json";
  Result r = devemu({"boot", "--headless", "--script", s.string(), "--junit", junit.string(), "--report",
                     report.string()});
  ASSERT_EQ(r.code, 0) << r.err;
  std::string x = slurp(junit);
  // Only the ticked test is a case.
  EXPECT_NE(x.find("<testsuite name=\"Selvix\" tests=\"1\" failures=\"1\" errors=\"0\""), std::string::npos) << x;
  EXPECT_NE(x.find("name=\"Brightness\" time=\""), std::string::npos) << x;
  EXPECT_NE(x.find("<failure message=\"Brightness:FAIL\" type=\"FAIL\"/>"), std::string::npos) << x;
  // The station still shows its main dialog: the report carries the log box's text.
  json rep = readJson(report);
  EXPECT_EQ(rep["ended"], "settled");
  bool logSeen = false;
  for (auto& w : rep["windows"])
    if (w.contains("editText"))
      for (auto& e : w["editText"])
        if (e["id"] == 1012) logSeen = e["text"] == "Result\r\n\r\nBrightness:FAIL\r\n";
  EXPECT_TRUE(logSeen) << rep["windows"].dump(1);
}

// With the power driver not answering, the backlight sweep takes the battery's
// setting though the charger is in.
TEST_F(Factory, APowerQueryThatFailsSendsTheSweepToTheBatterySetting) {
  fs::path s = script(
      "expect window contains \"Hardware Test\"\n"
      "click 1002\nclick 1001\nclick 1003\nclick 1004\nclick 1005\nclick 1020\nclick 1030\n"
      "power ac\npower fail\n"
      "click 1007\n"
      "answer \"Is lcd bright ?\" yes\n"
      "expect registry HKCU\\ControlPanel\\Backlight BatteryPrescale 90\n"
      "expect registry HKCU\\ControlPanel\\Backlight ACPrescale 100\n");
  Result r = devemu({"boot", "--headless", "--script", s.string()});
  EXPECT_EQ(r.code, 0) << r.err;
}

TEST_F(Factory, AnIdleBootSettlesAtOnceThoughTheClockServiceHasAlarmsAhead) {
  // The launcher's daylight-saving service registers the next transition months
  // ahead, again and again; that alone must not carry the run through the calendar.
  fs::path report = dir / "report.json";
  Result r = devemu({"boot", "--headless", "--report", report.string()});
  ASSERT_EQ(r.code, 0) << r.err;
  json rep = readJson(report);
  EXPECT_EQ(rep["ended"], "settled");
  EXPECT_EQ(rep["deviceTimeMs"], 0);
  std::string waits = rep["waits"].dump();
  EXPECT_NE(waits.find("Selvix.exe thread"), std::string::npos) << waits;
  EXPECT_NE(waits.find("launcher.exe thread"), std::string::npos) << waits;
  // A bounded run does go on to the limit.
  Result bounded = devemu({"boot", "--headless", "--report", report.string(), "--script", script("wait 5000\n").string(),
                           "--max-device-time", "3000"});
  EXPECT_EQ(bounded.code, 1);
  EXPECT_EQ(readJson(report)["deviceTimeMs"], 3000);
}

TEST_F(Factory, HeadlessDemoPrintsTheResultLogAndWhereItsFilesAre) {
  // Each demo makes a folder of its own in TMPDIR: here, the test's.
  Result r = devemu({"demo"}, "env -u DISPLAY -u WAYLAND_DISPLAY TMPDIR=" + shellQuote(dir.string()));
  ASSERT_EQ(r.code, 0) << r.err;
  EXPECT_NE(r.out.find("Result\n\nCalibration:OK\nBrightness:OK\n"), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("Battery:OK\n"), std::string::npos) << r.out;
  for (const char* what : {"report: ", "trace:  ", "junit:  ", "-msgbox.png", "-final.png"}) {
    auto at = r.out.find(what);
    ASSERT_NE(at, std::string::npos) << what << "\n" << r.out;
  }
  // Every path it prints is there.
  std::istringstream in(r.out);
  std::string line;
  int paths = 0;
  while (std::getline(in, line)) {
    auto slash = line.find('/');
    if (slash == std::string::npos || line.find(".png") == std::string::npos) continue;
    EXPECT_TRUE(fs::exists(line.substr(slash))) << line;
    ++paths;
  }
  EXPECT_GT(paths, 2);
}

}  // namespace
}  // namespace emutest
