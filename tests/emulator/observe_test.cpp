// The observing operator on faulty units, through the devemu binary: a healthy
// unit passes every test, and each fault is caught by the test that should
// catch it, and by no other.
#include "emulator/devemu_support.h"

#include <algorithm>
#include <fstream>
#include <nlohmann/json.hpp>

namespace emutest {
namespace {

fs::path shipped(const std::string& rel) { return fs::path(DEVEMU_SOURCE_DIR) / rel; }

const char* const kTests[] = {"Calibration", "Brightness", "Display", "Key", "Voice", "GPS", "SD/MMC", "Battery"};

// A row of tests/faults.table: the faults a unit has and the tests that must catch them.
struct FaultCase {
  std::vector<std::string> faults;  // as given to --fault; none: a healthy unit
  std::vector<std::string> caughtBy;  // the tests whose lines fail; none: no test can catch them
};

// The result log of a run in which exactly `failing` fail. The card test's OK line is
// named apart from its FAIL line.
std::string logWith(const std::vector<std::string>& failing) {
  std::string log = "Result\r\n\r\n";
  for (const char* t : kTests) {
    const std::string name = t;
    if (std::find(failing.begin(), failing.end(), name) != failing.end()) log += name + ":FAIL\r\n";
    else log += (name == "SD/MMC" ? std::string("SD") : name) + ":OK\r\n";
  }
  return log;
}

std::vector<std::string> split(const std::string& text, char sep) {
  std::vector<std::string> out;
  std::string cur;
  auto flush = [&] {
    size_t b = cur.find_first_not_of(" \t"), e = cur.find_last_not_of(" \t");
    if (b != std::string::npos) out.push_back(cur.substr(b, e - b + 1));
    cur.clear();
  };
  for (char c : text) {
    if (c == sep) flush();
    else cur += c;
  }
  flush();
  return out;
}

// The same table the CTest fault matrix is registered from (devemu_add_fault_table).
std::vector<FaultCase> faultTable() {
  std::ifstream in(fs::path(DEVEMU_SOURCE_DIR) / "tests" / "faults.table");
  std::vector<FaultCase> rows;
  for (std::string line; std::getline(in, line);) {
    line = line.substr(0, line.find('#'));
    auto cols = split(line, '|');
    if (cols.size() != 2) continue;
    FaultCase c;
    if (cols[0] != "-") c.faults = split(cols[0], ';');
    if (cols[1] != "-") c.caughtBy = split(cols[1], ' ');
    rows.push_back(c);
  }
  return rows;
}

void PrintTo(const FaultCase& c, std::ostream* os) {
  auto join = [](const std::vector<std::string>& v, const char* none) {
    std::string s;
    for (auto& x : v) s += (s.empty() ? "" : ", ") + x;
    return s.empty() ? std::string(none) : s;
  };
  *os << join(c.faults, "a healthy unit") << " -> " << join(c.caughtBy, "no FAIL");
}

std::string caseName(const ::testing::TestParamInfo<FaultCase>& i) {
  if (i.param.faults.empty()) return "Healthy";
  std::string n;
  bool up = true;
  for (const auto& f : i.param.faults)
    for (char c : f) {
      if (!std::isalnum(static_cast<unsigned char>(c))) {
        up = true;
        continue;
      }
      n += up ? char(std::toupper(static_cast<unsigned char>(c))) : c;
      up = false;
    }
  return n;
}

class ObserveFault : public Devemu, public ::testing::WithParamInterface<FaultCase> {};

TEST_P(ObserveFault, OnlyTheTestThatShouldCatchItFails) {
  const FaultCase& c = GetParam();
  fs::path report = dir / "report.json";
  std::vector<std::string> args{"boot", "--headless", "--operator", "observe", "--report", report.string()};
  for (const auto& f : c.faults) args.insert(args.end(), {"--fault", f});
  Result r = devemu(args);
  ASSERT_EQ(r.code, 0) << r.err;
  json rep = readJson(report);
  EXPECT_EQ(rep["resultLog"], logWith(c.caughtBy)) << rep["operator"].dump(2);
  // Each unit is done within a bound of device time (the slowest, a slow card, in under a minute).
  EXPECT_LE(rep["deviceTimeMs"].get<uint64_t>(), 60000u);
  // The operator says why: every test it answered No has an unhealthy observation.
  for (auto& t : rep["operator"]["tests"]) {
    const bool healthy = t["healthy"];
    if (t["answer"] == "No") {
      EXPECT_FALSE(healthy) << t.dump(2);
    }
    if (t["test"] != "SD/MMC") {
      EXPECT_EQ(t["answer"], healthy ? "Yes" : "No") << t.dump(2);
    }
  }
}

INSTANTIATE_TEST_SUITE_P(EveryKind, ObserveFault, ::testing::ValuesIn(faultTable()), caseName);

using Observe = Devemu;

TEST_F(Observe, TheSameFaultyUnitGivesTheSameTrace) {
  fs::path a = dir / "a.jsonl", b = dir / "b.jsonl";
  for (auto& t : {a, b})
    ASSERT_EQ(devemu({"boot", "--headless", "--operator", "observe", "--fault", "display pixels 12", "--trace",
                      t.string()})
                  .code,
              0);
  const std::string trace = slurp(a);
  EXPECT_EQ(trace, slurp(b));
  EXPECT_NE(trace.find("\"call\":\"OperatorFault\""), std::string::npos);
  EXPECT_NE(trace.find("\"call\":\"Observe\",\"test\":\"Display\",\"answer\":\"No\""), std::string::npos);
  EXPECT_NE(trace.find("pixels were not white"), std::string::npos);
}

TEST_F(Observe, FaultsFromTheImageAndFromAScriptStep) {
  // The image: a unit that is built broken.
  fs::path im = dir / "broken";
  fs::copy(shipped("images/default"), im, fs::copy_options::recursive);
  put(im / "device.toml", slurp(im / "device.toml") + "\n[faults]\ndisplay = [\"channel green\"]\nspeaker = \"dead\"\n");
  fs::path report = dir / "report.json";
  Result r = devemu({"boot", "--headless", "--operator", "observe", "--image", im.string(), "--report", report.string()});
  ASSERT_EQ(r.code, 0) << r.err;
  EXPECT_EQ(readJson(report)["resultLog"],
            "Result\r\n\r\nCalibration:OK\r\nBrightness:OK\r\nDisplay:FAIL\r\nKey:OK\r\nVoice:FAIL\r\nGPS:OK\r\nSD:OK\r\n"
            "Battery:OK\r\n");

  // A script step breaks the unit while it runs; the operator does the rest.
  fs::path s = script("expect window \"Hardware Test(Version :2.3)\"\nfault gps silent\n");
  fs::path trace = dir / "trace.jsonl";
  r = devemu({"boot", "--headless", "--operator", "observe", "--script", s.string(), "--report", report.string(),
              "--trace", trace.string()});
  ASSERT_EQ(r.code, 0) << r.err;
  EXPECT_EQ(readJson(report)["resultLog"], logWith({"GPS"}));
  EXPECT_NE(slurp(trace).find("\"call\":\"OperatorFault\",\"fault\":\"gps silent\""), std::string::npos);

  // The shipped scenario on the shipped image: a healthy unit.
  r = devemu({"boot", "--headless", "--operator", "observe", "--script",
              shipped("scenarios/factory-observe.script").string(), "--report", report.string()});
  ASSERT_EQ(r.code, 0) << r.err;
  EXPECT_EQ(readJson(report)["resultLog"], logWith({}));
}

TEST_F(Observe, AReceiverOnAnotherPortIsNotFoundByTheViewer) {
  // The viewer opens COM2:; wired to COM4:, the receiver is not there for it.
  fs::path im = dir / "elsewhere";
  fs::copy(shipped("images/default"), im, fs::copy_options::recursive);
  std::string toml = slurp(im / "device.toml");
  ASSERT_NE(toml.find("[gps]\n"), std::string::npos);
  toml.replace(toml.find("[gps]\n"), 6, "[gps]\nport = \"COM4:\"\n");
  put(im / "device.toml", toml);
  fs::path report = dir / "report.json", trace = dir / "trace.jsonl";
  Result r = devemu({"boot", "--headless", "--operator", "observe", "--image", im.string(), "--report",
                     report.string(), "--trace", trace.string()});
  ASSERT_EQ(r.code, 0) << r.err;
  EXPECT_EQ(readJson(report)["resultLog"], logWith({"GPS"}));
  const std::string t = slurp(trace);
  const size_t open = t.find("\"call\":\"CreateFileW\",\"path\":\"COM2:\"");
  ASSERT_NE(open, std::string::npos);
  EXPECT_NE(t.substr(open, t.find('\n', open) - open).find("\"error\":55"), std::string::npos);
}

TEST_F(Observe, ABadFaultIsRefusedBeforeTheRun) {
  struct Case {
    std::vector<std::string> args;
    std::string error;
  };
  fs::path im = dir / "bad";
  fs::copy(shipped("images/default"), im, fs::copy_options::recursive);
  put(im / "device.toml", slurp(im / "device.toml") + "\n[faults]\ndisplay = \"pixels many\"\n");
  const std::vector<Case> cases{
      {{"boot", "--headless", "--fault", "display flicker"}, "no fault \"display flicker\""},
      {{"boot", "--headless", "--fault", "key VK_NONE dead"}, "no key VK_NONE in the image's key map"},
      {{"boot", "--headless", "--fault", "touch drift 3"}, "\"touch drift\" takes 2 arguments, not 1"},
      {{"boot", "--headless", "--operator", "watch"}, "--operator"},
      {{"boot", "--headless", "--script", script("fault speaker loud\n").string()}, "run.script:1"},
      {{"boot", "--headless", "--image", im.string()}, "faults.display: the number of dead pixels must be"},
  };
  for (const auto& c : cases) {
    Result r = devemu(c.args);
    EXPECT_EQ(r.code, 2) << c.args.back() << "\n" << r.err;
    EXPECT_NE(r.err.find(c.error), std::string::npos) << r.err;
  }
}

TEST_F(Observe, ACaptionButtonIsHitOnAPanelNotYetCalibrated) {
  // The shipped panel reads off the mark until calibrated; closing the sound
  // dialog by its caption button must still hit the button.
  fs::path s = script(
      "expect window \"Hardware Test(Version :2.3)\"\n"
      "click 1002\nclick 1000\nclick 1001\nclick 1003\nclick 1005\nclick 1020\nclick 1030\n"
      "click 1007\nclose\nanswer \"Are you hear?\" yes\n"
      "expect control 1012 \"Result\\r\\n\\r\\nVoice:OK\\r\\n\"\n");
  Result r = devemu({"boot", "--headless", "--step-limit", "5000", "--script", s.string()});
  EXPECT_EQ(r.code, 0) << r.err;

  // The operator taking over such a run closes the dialog too.
  s = script(
      "expect window \"Hardware Test(Version :2.3)\"\n"
      "click 1002\nclick 1000\nclick 1001\nclick 1003\nclick 1005\nclick 1020\nclick 1030\nclick 1007\n",
      "observe.script");
  fs::path report = dir / "report.json";
  r = devemu({"boot", "--headless", "--operator", "observe", "--script", s.string(), "--report", report.string()});
  ASSERT_EQ(r.code, 0) << r.err;
  EXPECT_EQ(readJson(report)["resultLog"], "Result\r\n\r\nVoice:OK\r\n");
}

}  // namespace
}  // namespace emutest
