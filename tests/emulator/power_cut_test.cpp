// The power steps of a script: 'power cut', 'power cut at CALL [N]', 'power on'.
#include "emulator/devemu_support.h"

#include <nlohmann/json.hpp>

namespace emutest {
namespace {

using PowerSteps = Devemu;

std::vector<json> calls(const std::vector<json>& trace, const std::string& call) {
  std::vector<json> v;
  for (auto& r : trace)
    if (r["call"] == call) v.push_back(r);
  return v;
}

// The probe copies a file four bytes a write after its question; the power goes as
// the third write begins. The stored file holds the two completed writes; the next
// boot starts over on what survived.
TEST_F(PowerSteps, ACutInsideAMultiCallCopyAndTheBootAfterIt) {
  fs::path im = image("msgbox Copy?\ncopy \\Windows\\src.txt \\Windows\\dst.txt 4\nmsgbox Copied\n");
  put(im / "fs" / "Windows" / "src.txt", "aaaabbbbcccc");
  fs::path s = script(
      "power cut at WriteFile 3\n"
      "answer \"Copy?\" yes\n"
      "expect file \\Windows\\dst.txt \"aaaabbbb\"\n"
      "wait 5000\n"
      "power on\n"
      "answer \"Copy?\" yes\n"
      "expect msgbox \"Copied\"\n"
      "expect file \\Windows\\dst.txt \"aaaabbbbcccc\"\n");
  fs::path trace = dir / "trace.jsonl", report = dir / "report.json";
  Result r = devemu({"boot", "--headless", "--image", im.string(), "--script", s.string(), "--trace", trace.string(),
                     "--report", report.string()});
  ASSERT_EQ(r.code, 0) << r.err;
  auto t = readTrace(trace);
  auto armed = calls(t, "OperatorPowerCutAt");
  ASSERT_EQ(armed.size(), 1u);
  EXPECT_EQ(armed[0]["at"], "WriteFile");
  EXPECT_EQ(armed[0]["n"], 3);
  auto cuts = calls(t, "PowerCut");
  ASSERT_EQ(cuts.size(), 1u);
  EXPECT_EQ(cuts[0]["proc"], "operator");
  EXPECT_EQ(cuts[0]["at"], "WriteFile");
  EXPECT_EQ(cuts[0]["during"], "launcher.exe");
  ASSERT_EQ(calls(t, "PowerOn").size(), 1u);
  EXPECT_EQ(calls(t, "PowerOn")[0]["proc"], "operator");
  // Two writes before the cut, three after the power came back.
  EXPECT_EQ(calls(t, "WriteFile").size(), 5u);
  json rep = readJson(report);
  EXPECT_EQ(rep["boots"], 2);
  EXPECT_EQ(rep["powerCuts"], 1);
  EXPECT_GE(rep["deviceTimeMs"].get<uint64_t>(), 5000u);  // the time with the power off counts
}

// The count of an armed cut goes on across a reboot: the first write is the
// probe's reboot marker, the second comes on the next boot.
TEST_F(PowerSteps, AnArmedCutCountsOnAcrossAReboot) {
  fs::path im = image("msgbox Go\nreboot-once \\Windows\\flag.txt\nwrite \\Windows\\after.txt x\nmsgbox Done\n");
  fs::path report = dir / "report.json";
  fs::path s = script(
      "power cut at WriteFile 2\n"
      "answer \"Go\" yes\n"
      "answer \"Go\" yes\n"
      "expect file \\Windows\\flag.txt \"rebooted\"\n"
      "expect file \\Windows\\after.txt \"\"\n");
  Result r = devemu({"boot", "--headless", "--image", im.string(), "--script", s.string(), "--report", report.string()});
  ASSERT_EQ(r.code, 0) << r.err;
  json rep = readJson(report);
  EXPECT_EQ(rep["boots"], 2);
  EXPECT_EQ(rep["powerCuts"], 1);
  EXPECT_EQ(rep["ended"], "powered off");
}

struct RegCase {
  const char* name;
  const char* toml;  // device.toml: the flush policy
  const char* beforeCut;
  const char* expected;  // the value after the power came back
};

void PrintTo(const RegCase& c, std::ostream* os) { *os << c.name; }

class RegistryAcrossACut : public Devemu, public ::testing::WithParamInterface<RegCase> {};

// A registry change reaches the hive only when it is flushed: a cut right after it
// loses it, and so does a cut long after it on a device that flushes only when
// asked; a cut after the flush thread's period or a flush does not.
TEST_P(RegistryAcrossACut, ThePowerComesBackToTheRegistryAsLastSaved) {
  fs::path im = image("msgbox First\nregset HKCU\\Test V 7\nmsgbox Second\nregflush\nmsgbox Third\n",
                      GetParam().toml);
  fs::path s = script(std::string("answer \"First\" yes\nexpect msgbox \"Second\"\n") + GetParam().beforeCut +
                      "power cut\n"
                      "power on\n"
                      "expect msgbox \"First\"\n"
                      "expect registry HKCU\\Test V " +
                      GetParam().expected + "\n");
  Result r = devemu({"boot", "--headless", "--image", im.string(), "--script", s.string()});
  EXPECT_EQ(r.code, 0) << r.err;
}

INSTANTIATE_TEST_SUITE_P(Power, RegistryAcrossACut,
                         ::testing::Values(RegCase{"CutRightAfterTheChange", "", "", "missing"},
                                           RegCase{"CutLongAfterTheChangeWithoutAFlush", "", "wait 60000\n", "missing"},
                                           RegCase{"CutAfterTheSaveDelay", "[registry]\nflush = \"interval 2000\"\n",
                                                   "wait 2000\n", "7"},
                                           RegCase{"CutAfterRegFlushKey", "", "answer \"Second\" yes\nexpect msgbox \"Third\"\n",
                                                   "7"}),
                         [](const ::testing::TestParamInfo<RegCase>& i) { return std::string(i.param.name); });

struct Misuse {
  const char* name;
  const char* script;
  int code;
  const char* message;
};

void PrintTo(const Misuse& c, std::ostream* os) { *os << c.name; }

class PowerStepMisuse : public Devemu, public ::testing::WithParamInterface<Misuse> {};

TEST_P(PowerStepMisuse, IsRefusedNamingTheLine) {
  fs::path im = image("msgbox Question\n");
  fs::path s = script(GetParam().script);
  Result r = devemu({"boot", "--headless", "--image", im.string(), "--script", s.string()});
  EXPECT_EQ(r.code, GetParam().code) << r.err;
  EXPECT_NE(r.err.find(GetParam().message), std::string::npos) << r.err;
}

INSTANTIATE_TEST_SUITE_P(
    Power, PowerStepMisuse,
    ::testing::Values(
        Misuse{"UnknownCall", "answer yes\npower cut at DeleteFile 2\n", 2,
               "run.script:2: \"DeleteFile\" is not a platform call a cut can come at"},
        Misuse{"CountZero", "power cut at DeleteFileW 0\n", 2, "run.script:1: call count 0 is out of range"},
        Misuse{"WordOtherThanAt", "power cut on WriteFile\n", 2, "run.script:1: word must be at"},
        Misuse{"PowerOnWhileOn", "power on\n", 1, "run.script:1: power on: the power is on already"},
        Misuse{"CutWhileOff", "power cut\npower cut\n", 1, "run.script:2: power cut: the power is off already"},
        Misuse{"AnswerWhileOff", "power cut\nanswer yes\n", 1,
               "run.script:2: answer yes: the power is off ('power on' first)"}),
    [](const ::testing::TestParamInfo<Misuse>& i) { return std::string(i.param.name); });

// A run whose script ends with the power off ends as powered off, with nothing saved.
TEST_F(PowerSteps, ARunThatEndsWithThePowerOff) {
  fs::path im = image("regset HKCU\\Test V 7\nmsgbox Question\n");
  fs::path state = dir / "state", report = dir / "report.json";
  fs::path s = script("expect msgbox \"Question\"\npower cut\n");
  Result r = devemu({"boot", "--headless", "--image", im.string(), "--script", s.string(), "--state", state.string(),
                     "--report", report.string()});
  ASSERT_EQ(r.code, 0) << r.err;
  json rep = readJson(report);
  EXPECT_EQ(rep["ended"], "powered off");
  EXPECT_EQ(rep["boots"], 1);
  EXPECT_EQ(slurp(state / "registry.reg").find("Test"), std::string::npos);
}

}  // namespace
}  // namespace emutest
