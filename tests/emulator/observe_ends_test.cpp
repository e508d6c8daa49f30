// The observing operator always comes to an end, never makes a FAIL a healthy
// unit does not earn, never drops a test without saying why, and judges only
// what the screen shows. Through the devemu binary.
#include "emulator/devemu_support.h"

#include <nlohmann/json.hpp>

namespace emutest {
namespace {

fs::path shipped(const std::string& rel) { return fs::path(DEVEMU_SOURCE_DIR) / rel; }

const char* const kTests[] = {"Calibration", "Brightness", "Display", "Key", "Voice", "GPS", "SD", "Battery"};
constexpr char kMain[] = "expect window \"Hardware Test(Version :2.3)\"\n";
// No run of the factory test, healthy or faulty, takes longer than this much device time.
constexpr uint64_t kBoundMs = 1300000;

// The result log of a full run in which exactly `failing` fail.
std::string logWith(const std::set<std::string>& failing) {
  std::string log = "Result\r\n\r\n";
  for (const std::string t : kTests) {
    if (!failing.count(t)) log += t + ":OK\r\n";
    else log += t == "SD" ? "SD/MMC:FAIL\r\n" : t + ":FAIL\r\n";
  }
  return log;
}

std::string operatorSays(const json& rep) { return rep.contains("operator") ? rep["operator"].dump(2) : ""; }

class ObserveEnds : public Devemu {
 protected:
  // The default image with device.toml lines replaced (KEY = VALUE under [touch], [power] ...).
  fs::path imageWith(const std::vector<std::pair<std::string, std::string>>& set, const std::string& name = "unit") {
    fs::path im = dir / name;
    fs::remove_all(im);
    fs::copy(shipped("images/default"), im, fs::copy_options::recursive);
    std::string toml = slurp(im / "device.toml");
    for (auto& [key, value] : set) {
      const size_t at = toml.find("\n" + key + " = ");
      EXPECT_NE(at, std::string::npos) << key;
      if (at == std::string::npos) continue;
      const size_t end = toml.find('\n', at + 1);
      toml.replace(at + 1, end - at - 1, key + " = " + value);
    }
    put(im / "device.toml", toml);
    return im;
  }

  struct Run {
    int code;
    json report;
    std::string junit, err;
  };
  Run observe(std::vector<std::string> args) {
    fs::path report = dir / "report.json", junit = dir / "junit.xml";
    fs::remove(report);
    args.insert(args.begin(), {"boot", "--headless", "--operator", "observe", "--report", report.string(), "--junit",
                               junit.string()});
    Result r = devemu(args);
    Run out{r.code, fs::exists(report) ? readJson(report) : json(), fs::exists(junit) ? slurp(junit) : "", r.err};
    if (out.report.is_object()) {
      EXPECT_LE(out.report["deviceTimeMs"].get<uint64_t>(), kBoundMs) << operatorSays(out.report);
    }
    return out;
  }
};

TEST_F(ObserveEnds, EveryCaseEndsWithTheVerdictAPersonWouldGive) {
  const std::string none;
  struct Case {
    std::string what;
    std::vector<std::string> args;
    std::string script;  // handed over to the operator when done
    int code;
    std::string ended;
    std::optional<std::string> log;  // the whole result log, when it is known
    std::string mustNotHave;         // nor this in the log
  };
  const fs::path offset = imageWith({{"offset_x", "45"}}, "offset");
  const fs::path scale = imageWith({{"scale_x", "1.2"}, {"scale_y", "1.15"}}, "scale");
  const std::string startNow = std::string(kMain) + "click 1007\n";
  const std::vector<Case> cases{
      // A drifting panel calibrates (the screen takes the raw taps) and the stroke shows the drift.
      {"drift -50 -50", {"--fault", "touch drift -50 -50"}, "", 0, "settled", logWith({"Calibration"}), ""},
      {"drift 30 0", {"--fault", "touch drift 30 0"}, "", 0, "settled", logWith({"Calibration"}), ""},
      {"healthy panel offset 45", {"--image", offset.string()}, "", 0, "settled", logWith({}), ""},
      {"healthy panel scale 1.2/1.15", {"--image", scale.string()}, "", 0, "settled", logWith({}), ""},
      // The card test waits as long as the slowest card the faults allow.
      {"card slow 31000", {"--fault", "card slow 31000"}, "", 0, "settled", logWith({}), ""},
      // The limit stops the clock: nothing acts after it, and nothing is judged on a frozen screen.
      {"limit 8000", {"--max-device-time", "8000"}, startNow, 1, "device time limit", std::nullopt, ":FAIL"},
      {"limit 12000", {"--max-device-time", "12000"}, startNow, 1, "device time limit", std::nullopt, ":FAIL"},
      {"limit 17000", {"--max-device-time", "17000"}, startNow, 1, "device time limit", std::nullopt, ":FAIL"},
      // Handed over mid-test: judged from what is left to see.
      {"hand-over in the sweep", {}, std::string(kMain) + "click 1002\nclick 1007\nwait 520\n", 0, "settled",
       std::nullopt, ":FAIL"},
      {"hand-over on the colours", {}, std::string(kMain) + "click 1002\nclick 1000\nclick 1007\nwait 200\ntap 160 120\n",
       0, "settled", std::nullopt, ":FAIL"},
      {"hand-over on the keys", {},
       std::string(kMain) + "click 1002\nclick 1000\nclick 1001\nclick 1007\nwait 200\nkey VK_MENU\n", 0, "settled",
       std::nullopt, ":FAIL"},
      // ... and a faulty unit handed over still fails.
      {"hand-over in the sweep, stuck backlight", {"--fault", "backlight stuck"},
       std::string(kMain) + "click 1002\nclick 1007\nwait 520\n", 0, "settled",
       "Result\r\n\r\nBrightness:FAIL\r\nDisplay:OK\r\nKey:OK\r\nVoice:OK\r\nGPS:OK\r\nSD:OK\r\nBattery:OK\r\n", ""},
      {"hand-over on the keys, dead VK_VOLUME_DOWN", {"--fault", "key VK_VOLUME_DOWN dead"},
       std::string(kMain) + "click 1002\nclick 1000\nclick 1001\nclick 1007\nwait 200\nkey VK_MENU\n", 0, "settled",
       "Result\r\n\r\nKey:FAIL\r\nVoice:OK\r\nGPS:OK\r\nSD:OK\r\nBattery:OK\r\n", ""},
      // Only what the screen shows: a black screen shows no battery reading, dead pixels no position.
      {"black screen",
       {"--fault", "display channel red", "--fault", "display channel green", "--fault", "display channel blue"}, "", 0,
       "settled", logWith({"Calibration", "Brightness", "Display", "Key", "GPS", "Battery"}), ""},
      {"gps nofix, 300 dead pixels", {"--fault", "gps nofix", "--fault", "display pixels 300"}, "", 0, "settled",
       logWith({"Display", "GPS"}), ""},
      {"2000 dead pixels", {"--fault", "display pixels 2000"}, "", 0, "settled", logWith({"Display"}), ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    std::vector<std::string> args = c.args;
    if (!c.script.empty()) args.insert(args.end(), {"--script", script(c.script).string()});
    Run r = observe(args);
    EXPECT_EQ(r.code, c.code) << r.err;
    ASSERT_TRUE(r.report.is_object()) << r.err;
    EXPECT_EQ(r.report["ended"], c.ended) << r.report["message"];
    const std::string log = r.report["resultLog"].is_string() ? r.report["resultLog"].get<std::string>() : "";
    if (c.log) {
      EXPECT_EQ(log, *c.log) << operatorSays(r.report);
    }
    if (!c.mustNotHave.empty()) {
      EXPECT_EQ(log.find(c.mustNotHave), std::string::npos) << log << operatorSays(r.report);
    }
    // The operator pressed Start (after the main dialog stood a second), or the script
    // did: the report says what was started, and when.
    EXPECT_TRUE(r.report["station"]["ticked"].is_array()) << r.report["station"].dump();
    if (c.script.empty()) {
      EXPECT_EQ(r.report["station"]["startedMs"], 1000) << r.report["station"].dump();
    }
  }
}

TEST_F(ObserveEnds, TheDrawingToleranceIsTheSameInEveryDirection) {
  // About 1.5 px in each of the eight directions passes; about 4 px fails, whichever way.
  for (const auto& [drift, ok] : std::vector<std::pair<std::string, bool>>{
           {"2 0", true}, {"-2 0", true}, {"0 2", true}, {"0 -2", true}, {"1 1", true}, {"-1 -1", true},
           {"1 -1", true}, {"-1 1", true}, {"4 0", false}, {"-4 0", false}, {"0 4", false}, {"0 -4", false},
           {"3 3", false}, {"-3 -3", false}, {"3 -3", false}, {"-3 3", false}}) {
    SCOPED_TRACE(drift);
    Run r = observe({"--fault", "touch drift " + drift});
    ASSERT_EQ(r.code, 0) << r.err;
    EXPECT_EQ(r.report["resultLog"].get<std::string>().rfind(ok ? "Result\r\n\r\nCalibration:OK" : "Result\r\n\r\nCalibration:FAIL", 0), 0u)
        << operatorSays(r.report);
  }
}

TEST_F(ObserveEnds, ATestThatNeverLogsIsAnErrorThatSaysWhy) {
  // Drifted far off, the panel finishes calibrating but no tap reaches the colour
  // screen after it: the operator walks away from a screen that stays.
  Run r = observe({"--fault", "touch drift 1000 1000"});
  EXPECT_EQ(r.code, 1) << r.err;
  EXPECT_EQ(r.report["ended"], "expectation failed");
  EXPECT_EQ(r.report["resultLog"], "Result\r\n\r\nCalibration:FAIL\r\nBrightness:OK\r\n");
  EXPECT_EQ(r.report["station"]["ticked"].size(), 8u);
  // Display was running when the operator walked away: an error with the time it ran.
  EXPECT_NE(r.junit.find("s when the operator walked away after 30 s: the Display test&apos;s screen stayed up"),
            std::string::npos)
      << r.junit;
  EXPECT_NE(r.junit.find("name=\"Display\" time=\""), std::string::npos) << r.junit;
  EXPECT_EQ(r.junit.find("name=\"Display\" time=\"0.000\""), std::string::npos) << r.junit;
  EXPECT_NE(r.junit.find("name=\"Battery\" time=\"0.000\">\n      <error message=\"not run: the run stopped before it: "
                         "the operator walked away"),
            std::string::npos)
      << r.junit;
  EXPECT_NE(r.junit.find("errors=\"6\""), std::string::npos) << r.junit;
}

TEST_F(ObserveEnds, TheCalibrateStepTakesTheCrossesOfADriftingPanel) {
  fs::path s = script(std::string(kMain) + "click 1000\nclick 1001\nclick 1003\nclick 1004\nclick 1005\nclick 1020\n"
                      "click 1030\nclick 1007\ncalibrate\nexpect window \"Hardware Test(Version :2.3)\"\n");
  fs::path report = dir / "report.json";
  for (const char* drift : {"-50 -50", "30 0"}) {
    Result r = devemu({"boot", "--headless", "--fault", std::string("touch drift ") + drift, "--script", s.string(),
                       "--report", report.string(), "--max-device-time", "60000"});
    EXPECT_NE(r.code, 2) << r.err;
    // No cross is left: the station moved on to its drawing check.
    const json rep = readJson(report);
    for (auto& w : rep["windows"]) EXPECT_NE(w["class"], "CalibrationScreen") << drift;
  }
}

TEST_F(ObserveEnds, AHeadlessRunThatOnlyTicksEndsAsIdle) {
  // The desktop (its clock ticks every second) and a station left with its battery dialog open.
  fs::path desktop = dir / "desktop";
  fs::copy(shipped("images/navapp"), desktop, fs::copy_options::recursive);
  std::string toml = slurp(desktop / "device.toml");
  ASSERT_NE(toml.find("\ngoto_ce = 0"), std::string::npos);
  toml.replace(toml.find("\ngoto_ce = 0"), 12, "\ngoto_ce = 1");
  put(desktop / "device.toml", toml);
  fs::path report = dir / "report.json", junit = dir / "junit.xml";
  Result r = devemu({"boot", "--headless", "--image", desktop.string(), "--report", report.string()});
  EXPECT_EQ(r.code, 0) << r.err;
  json rep = readJson(report);
  EXPECT_EQ(rep["ended"], "idle");
  EXPECT_EQ(rep["deviceTimeMs"], 60000);

  fs::path s = script(std::string(kMain) +
                      "click 1002\nclick 1000\nclick 1001\nclick 1003\nclick 1004\nclick 1005\nclick 1020\nclick 1007\n");
  r = devemu({"boot", "--headless", "--script", s.string(), "--report", report.string(), "--junit", junit.string()});
  EXPECT_EQ(r.code, 0) << r.err;
  rep = readJson(report);
  EXPECT_EQ(rep["ended"], "idle");
  EXPECT_LE(rep["deviceTimeMs"].get<uint64_t>(), 70000u);
  // The battery test was still running (its dialog open) when the run ended.
  EXPECT_NE(slurp(junit).find("running for"), std::string::npos);
}

// ---------------------------------------------------------------- the sweep

struct Unit {
  std::string name;
  std::vector<std::pair<std::string, std::string>> toml;  // device.toml values
};

void PrintTo(const Unit& u, std::ostream* os) { *os << u.name; }

class HealthyUnit : public ObserveEnds, public ::testing::WithParamInterface<Unit> {};

TEST_P(HealthyUnit, PassesEveryTest) {
  Run r = observe({"--image", imageWith(GetParam().toml).string()});
  EXPECT_EQ(r.code, 0) << r.err;
  EXPECT_EQ(r.report["resultLog"], logWith({})) << operatorSays(r.report);
}

// Touch errors at the ends of what a panel may have, both power sources, a low and
// a full battery, a dim and a bright backlight: each unit varies several at once.
INSTANTIATE_TEST_SUITE_P(
    Grid, HealthyUnit,
    ::testing::Values(
        Unit{"OffsetRightDownOnBatteryLowDim",
             {{"offset_x", "45"}, {"offset_y", "40"}, {"ac_line", "\"offline\""}, {"battery_percent", "5"},
              {"level", "20"}}},
        Unit{"OffsetLeftUpOnChargerFull", {{"offset_x", "-45"}, {"offset_y", "-40"}, {"level", "100"}}},
        Unit{"ScaledUpOnBatteryHalf",
             {{"scale_x", "1.2"}, {"scale_y", "1.15"}, {"ac_line", "\"offline\""}, {"battery_percent", "50"}}},
        Unit{"ScaledDownOnChargerEmptyDim",
             {{"scale_x", "0.8"}, {"scale_y", "0.85"}, {"battery_percent", "0"}, {"level", "30"}}},
        Unit{"FarOffScaledOnBatteryFull",
             {{"offset_x", "-300"}, {"offset_y", "200"}, {"scale_x", "2.0"}, {"scale_y", "0.5"},
              {"ac_line", "\"offline\""}}}),
    [](const ::testing::TestParamInfo<Unit>& i) { return i.param.name; });

}  // namespace
}  // namespace emutest
