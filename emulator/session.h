// One run of devemu: the working copy, the device (a new one after every reboot),
// the clock, the script and what the run leaves behind (trace, screenshots, report).
#pragma once
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <ostream>
#include <string>
#include <vector>

#include "emulator/image.h"
#include "emulator/operator.h"
#include "emulator/script.h"
#include "platform/sim/image_config.h"
#include "platform/sim/trace.h"

namespace sim {
class Device;
}

namespace emu {

class Observer;

struct Options {
  enum class Command { Boot, Run, Demo } command = Command::Boot;
  std::string program;  // run: device path of the program
  std::filesystem::path image;
  std::optional<std::filesystem::path> script;
  std::optional<std::filesystem::path> state;
  std::optional<std::filesystem::path> trace, report, junit, screenshots;
  std::optional<std::filesystem::path> html;  // the run as one web page
  bool headless = false;
  bool realtime = false;
  std::optional<uint64_t> maxDeviceTime;
  int scale = 2;
  uint64_t stepLimitMs = 60000;  // how long answer/expect wait for what they need
  uint64_t watchdogMs = 20000;   // host ms a thread may run outside the platform
  std::optional<std::filesystem::path> record;  // window runs: the operator's actions as a script
  bool summary = false;          // print how the run ended and what it wrote on standard output
  bool quiet = false;            // no [device] lines on standard error (the trace keeps them)
  bool observe = false;           // --operator observe: devemu acts where the script does not
  std::vector<std::string> faults;  // --fault: set on the unit before it boots
  bool failOnTestFailure = false;   // exit 3 when a run that completed has a FAIL in the result log
};

// Exit codes: 3 only with failOnTestFailure.
constexpr int kExitTestFailed = 3;

// The program a run starts first: the one named to `run`, else the device's launcher.
std::string firstProgram(const Options& o);

// An expectation that failed, or a step the device could not take: exit 1.
struct StepFailed : std::runtime_error {
  using std::runtime_error::runtime_error;
};

// SIGINT or SIGTERM asked the run to end: a failed run, its outputs written.
struct Killed : std::runtime_error {
  using std::runtime_error::runtime_error;
};

// Why a run ended.
enum class Ending { Settled, ProgramsEnded, TimeLimit, Failed, PoweredOff, Error, Idle, Killed };
const char* endingName(Ending e);

class Session {
 public:
  // CONFIG: the working copy's device.toml when the caller has read it already.
  Session(Options opt, WorkingCopy& work, std::optional<Script> script,
          std::optional<sim::ImageConfig> config = std::nullopt);
  ~Session();

  // Boots, runs the script and the end of the run, powers off and writes the
  // report; returns the exit code.
  int run();

  // ---- the parts the window front end drives
  sim::Device& device() { return *dev_; }
  Operator& op() { return *op_; }
  uint64_t deviceTime() const;  // ms since the run began, across reboots
  int boots() const { return boots_; }
  // Runs until every thread is blocked; reboots when the device asked for it.
  void settle();
  // Runs device time forward to `total` (run time), deadline by deadline.
  // False when the device time limit stopped it short.
  bool advanceTo(uint64_t total);
  // Called while waiting in host time (real-time mode) and between steps: the
  // window pumps its events here. Returns false to stop the run (window closed).
  std::function<bool()> frame;
  // Called for every device that boots, before its first program starts.
  std::function<void(sim::Device&)> onBoot;
  // Called once the script is done (the window keeps running until closed).
  std::function<void()> scriptDone;
  bool stopped() const { return stopped_; }
  // Power cuts: every thread stops where it is; what survives is what the device
  // had stored (files, the registry as last saved). A cut device stays as it was
  // (its files can still be looked at) until the power comes back.
  void cutPower();
  void powerOn();  // boots again on what survived the cut
  bool poweredOn() const { return !off_; }
  int powerCuts() const { return cuts_; }
  void stop() { stopped_ = true; }
  // Writes a PNG of the screen into the screenshot folder (or nowhere without one).
  std::optional<std::filesystem::path> screenshot(const std::string& name);
  // The folder screenshots go to when the run named none (the window's hot key).
  void setScreenshotFolder(const std::filesystem::path& dir) { opt_.screenshots = dir; }
  bool hasScreenshotFolder() const { return opt_.screenshots.has_value(); }
  // The operator is about to press at (x, y) or on control `id`: a press on the test
  // station's Start button fixes the tests it was asked to run.
  void beforePress(int x, int y);
  void beforeClick(int id);
  const std::vector<std::filesystem::path>& screenshots() const { return shots_; }
  // The report of a finished run.
  const sim::json& report() const { return lastReport_; }
  // Whether --max-device-time has stopped the clock: nothing may act after it.
  bool limitReached() const { return limitHit_; }
  // The station's run as devemu saw it: the tests ticked when Start was pressed
  // (none before), when, and when each result line came.
  const std::optional<std::vector<std::string>>& stationTicked() const { return ticked_; }
  uint64_t stationStartedMs() const { return startedMs_; }
  const std::vector<uint64_t>& stationLineTimes() const { return lineTimes_; }

 private:
  // A reboot passes on what the hardware is doing (card, power, clock, time zone).
  void boot(std::optional<sim::ImageConfig> carried = std::nullopt);
  void reboot();
  // A boot after a reboot or power-on: an image problem then is the device failing.
  void bootAgain(sim::ImageConfig carried);
  // What the hardware carries into the next boot: card, power, clock, time zone.
  sim::ImageConfig carriedHardware();
  void powerStep(const Step& s);
  void startFirstProgram();
  void pollScreen();
  bool runUntil(const std::function<bool()>& pred, uint64_t limitMs);
  void runStep(const Step& s);
  void expect(const Step& s);
  void finish();
  // Powers the device off and keeps its problems, which outlive it in problems_.
  void powerOffDevice();
  void writeOutputs();
  void noteStart(const WindowInfo& station);
  void openTrace();
  [[noreturn]] void failStep(const Step& s, const std::string& what);
  void waitHost(uint64_t total);

  Options opt_;
  WorkingCopy& work_;
  std::optional<Script> script_;
  std::optional<sim::ImageConfig> firstConfig_;  // for the first boot, already read
  std::unique_ptr<sim::Device> dev_;
  std::unique_ptr<Operator> op_;
  std::unique_ptr<Observer> observer_;
  std::shared_ptr<std::ostream> traceSink_;
  uint64_t offset_ = 0;  // run time at the current device's boot
  int boots_ = 0;
  bool stopped_ = false;
  bool limitHit_ = false;
  bool off_ = false;       // the power was cut and has not come back
  uint64_t offWait_ = 0;   // device time that passed with the power off
  int cuts_ = 0;
  bool finishing_ = false;  // the outputs are being made: a signal no longer interrupts
  bool wedged_ = false;  // a thread never gave the baton back: the device cannot be powered off
  uintptr_t lastBox_ = 0;
  uint64_t lastFrame_ = ~uint64_t(0);  // the screen's frame counter when last looked at
  // The device may move its clock on itself (only within advanceTo's step, up to
  // autoLimit_, and with autoWhileRunning_ only while a program runs).
  bool autoOn_ = false;
  bool autoWhileRunning_ = false;
  uint64_t autoLimit_ = 0;
  uint64_t autoCap_ = ~uint64_t(0);  // where the run's end checks whether it has gone quiet
  // What the end of a headless run watches to tell a device that is doing something
  // from one that only ticks: windows and controls, the message box, the processes.
  uint64_t quietState();
  // The test station's result log as last seen: it outlives the dialog that showed it.
  std::optional<std::string> resultLog_;
  // The station's check boxes as last seen, those ticked when Start was pressed, and
  // the device time each result line appeared.
  std::vector<std::string> stationBoxes_;
  std::optional<std::vector<std::string>> ticked_;
  uint64_t startedMs_ = 0;
  std::vector<uint64_t> lineTimes_;
  std::string timestamp_;  // host time the run began (UTC)
  bool traceOpen_ = false;
  std::filesystem::path traceTemp_;  // the trace as written, renamed into place at the end
  std::vector<std::filesystem::path> shots_;
  std::vector<uint64_t> shotTimes_;  // device time of each screenshot
  int shotSeq_ = 0;
  std::chrono::steady_clock::time_point hostStart_;
  // What the report says.
  Ending ending_ = Ending::Settled;
  int exitCode_ = 0;
  std::string message_;
  sim::json finalState_;
  std::vector<std::string> problems_;  // of the devices powered off so far
  sim::json lastReport_;
};

}  // namespace emu
