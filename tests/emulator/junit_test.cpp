// The JUnit file as a CI server reads it: valid against the Jenkins JUnit schema, a
// station test's failure with the operator's reason and the picture it judged, a run
// ended by a signal, a test cut short, and exit 3 for a faulty unit when asked.
#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <thread>

#include "emulator/devemu_support.h"

namespace emutest {
namespace {

class Junit : public Devemu {
 protected:
  // The schema's verdict on a file; empty when it validates.
  std::string schemaProblems(const fs::path& xml) {
    fs::path xsd = fs::path(DEVEMU_SOURCE_DIR) / "tests" / "emulator" / "junit" / "jenkins-junit.xsd";
    fs::path out = dir / "xmllint.txt";
    int st = std::system(("xmllint --noout --schema " + shellQuote(xsd.string()) + " " + shellQuote(xml.string()) +
                          " >" + shellQuote(out.string()) + " 2>&1")
                             .c_str());
    return st == 0 ? "" : slurp(out);
  }
  void SetUp() override {
    Devemu::SetUp();
    if (std::system("command -v xmllint >/dev/null 2>&1") != 0)
      GTEST_SKIP() << "xmllint is not installed (scripts/setup.sh installs libxml2-utils)";
  }
};

// The case named NAME, as written.
std::string testCase(const std::string& x, const std::string& name) {
  size_t at = x.find("<testcase classname=\"Selvix\" name=\"" + name + "\"");
  if (at == std::string::npos) at = x.find("<testcase classname=\"devemu\" name=\"" + name + "\"");
  if (at == std::string::npos) return "";
  size_t end = x.find("</testcase>", at), selfClosed = x.find("/>\n", at);
  return x.substr(at, std::min(end, selfClosed) - at);
}

fs::path shipped(const std::string& rel) { return fs::path(DEVEMU_SOURCE_DIR) / rel; }

TEST_F(Junit, AnObservedFailureCarriesTheOperatorsReasonAndPictureAndExits3WhenAsked) {
  fs::path junit = dir / "junit.xml", shots = dir / "shots";
  std::vector<std::string> args{"boot", "--headless", "--operator", "observe", "--fault", "display channel green",
                                "--junit", junit.string(), "--screenshots", shots.string()};
  Result plain = devemu(args);
  EXPECT_EQ(plain.code, 0) << plain.err;  // the run completed: a FAIL logged is the unit's, not the run's
  args.push_back("--fail-on-test-failure");
  Result r = devemu(args);
  ASSERT_EQ(r.code, 3) << r.err;
  std::string x = slurp(junit);
  EXPECT_EQ(schemaProblems(junit), "") << x;
  std::string display = testCase(x, "Display");
  EXPECT_NE(display.find("<failure message=\"Display:FAIL: the operator answered No: the white screen: 76800 of "
                         "76800 pixels were not white"),
            std::string::npos)
      << x;
  std::string shot = (shots / "").string();
  size_t at = display.find("<system-out>[[ATTACHMENT|" + shot);
  ASSERT_NE(at, std::string::npos) << x;
  std::string picture = display.substr(at + 25, display.find("]]", at) - at - 25);
  EXPECT_TRUE(fs::exists(picture)) << picture;
  EXPECT_NE(picture.find("observe-display-white"), std::string::npos) << picture;
  EXPECT_NE(display.find("screenshot: " + picture), std::string::npos) << display;
  // A run that completed has no failing "run" case, whatever its code.
  EXPECT_EQ(testCase(x, "run"), "") << x;
  EXPECT_EQ(testCase(x, "Key").find("<failure"), std::string::npos) << x;

  // A run that failed stays a failed run (1), with or without the option.
  Result failed = devemu({"boot", "--headless", "--script", script("expect window contains \"Nowhere\"\n").string(),
                          "--step-limit", "1000", "--fail-on-test-failure"});
  EXPECT_EQ(failed.code, 1) << failed.err;
}

// A run cut short while the station's tests ran: the test running then is an error
// with the device time it ran, those after it were not run; the run's own failure
// attaches the last screenshot. Every such file is valid for the schema.
TEST_F(Junit, ATestRunningWhenTheRunEndedIsAnErrorWithTheTimeItRan) {
  fs::path junit = dir / "junit.xml", shots = dir / "shots";
  Result r = devemu({"boot", "--headless", "--script", shipped("scenarios/factory-all-yes.script").string(),
                     "--max-device-time", "12000", "--junit", junit.string(), "--screenshots", shots.string()});
  ASSERT_EQ(r.code, 1) << r.err;
  std::string x = slurp(junit);
  EXPECT_EQ(schemaProblems(junit), "") << x;
  // Lines came at 9.8 s (Voice); GPS ran from then until the limit.
  std::string gps = testCase(x, "GPS");
  EXPECT_NE(gps.find("time=\"2.200\""), std::string::npos) << x;
  EXPECT_NE(gps.find("<error message=\"running for 2.200 s when the run ended at "), std::string::npos) << x;
  EXPECT_NE(testCase(x, "Battery").find("type=\"not run\""), std::string::npos) << x;
  std::string run = testCase(x, "run");
  EXPECT_NE(run.find("<system-out>[[ATTACHMENT|" + (shots / "").string()), std::string::npos) << x;
}

// SIGTERM and SIGINT end a run as a failed run that still writes its report, JUnit
// file and last screenshot, saying which signal and when.
TEST_F(Junit, ASignalEndsTheRunAsAFailureWithEverythingWritten) {
  fs::path im = image("sleep 100000\n");
  for (int sig : {SIGTERM, SIGINT}) {
    std::string name = sig == SIGTERM ? "SIGTERM" : "SIGINT";
    fs::path report = dir / (name + ".json"), junit = dir / (name + ".xml"), shots = dir / (name + "-shots");
    pid_t pid = fork();
    if (pid == 0) {
      // As a shell runs a background job: the signals are not ignored.
      setenv("ASAN_OPTIONS", "detect_leaks=0", 1);
      unsetenv("DISPLAY");
      unsetenv("WAYLAND_DISPLAY");
      int devnull = open("/dev/null", O_WRONLY);
      dup2(devnull, 1);
      dup2(devnull, 2);
      execl(devemuBinary().c_str(), "devemu", "run", "probe", "--headless", "--realtime", "--image", im.c_str(),
            "--report", report.c_str(), "--junit", junit.c_str(), "--screenshots", shots.c_str(),
            static_cast<char*>(nullptr));
      _exit(127);
    }
    // The device sleeps in real time; the signal comes while it does.
    std::this_thread::sleep_for(std::chrono::milliseconds(700));
    kill(pid, sig);
    int st = 0;
    waitpid(pid, &st, 0);
    ASSERT_TRUE(WIFEXITED(st)) << name << " was not handled";
    EXPECT_EQ(WEXITSTATUS(st), 1) << name;
    json rep = readJson(report);
    EXPECT_EQ(rep["ended"], "killed") << rep.dump(1);
    EXPECT_EQ(rep["message"].get<std::string>().rfind("killed by " + name + " at device time ", 0), 0u) << rep.dump(1);
    ASSERT_FALSE(rep["screenshots"].empty());
    EXPECT_TRUE(fs::exists(rep["screenshots"].back().get<std::string>()));
    std::string x = slurp(junit);
    EXPECT_NE(testCase(x, "run").find("<failure message=\"killed by " + name), std::string::npos) << x;
    EXPECT_EQ(schemaProblems(junit), "") << x;
  }
}

}  // namespace
}  // namespace emutest
