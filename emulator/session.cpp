#include "emulator/session.h"
#include "platform/sim/hardware.h"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <csignal>
#include <cstdio>
#include <ctime>
#include <fstream>
#include <nlohmann/json.hpp>
#include <set>
#include <sstream>
#include <thread>
#include <utility>

#include "emulator/html_report.h"
#include "emulator/observer.h"
#include "emulator/report.h"
#include "platform/sim/faults.h"
#include "platform/sim/catalog.h"
#include "platform/sim/program_file.h"
#include "platform/sim/device.h"
#include "platform/sim/fs.h"
#include "platform/sim/notify.h"
#include "platform/sim/timeconv.h"
#include "platform/sim/winsys.h"

namespace fs = std::filesystem;

namespace emu {

const char* endingName(Ending e) {
  switch (e) {
    case Ending::Settled: return "settled";
    case Ending::ProgramsEnded: return "programs ended";
    case Ending::TimeLimit: return "device time limit";
    case Ending::Failed: return "expectation failed";
    case Ending::PoweredOff: return "powered off";
    case Ending::Error: return "error";
    case Ending::Idle: return "idle";
    case Ending::Killed: return "killed";
  }
  return "?";
}

Session::Session(Options opt, WorkingCopy& work, std::optional<Script> script, std::optional<sim::ImageConfig> config)
    : opt_(std::move(opt)), work_(work), script_(std::move(script)), firstConfig_(std::move(config)) {
  if (opt_.observe) observer_ = std::make_unique<Observer>(*this);
}

Session::~Session() {
  op_.reset();
  dev_.reset();
}

uint64_t Session::deviceTime() const { return offset_ + (dev_ ? dev_->now() : 0) + offWait_; }

// ---------------------------------------------------------------- device life

void Session::boot(std::optional<sim::ImageConfig> carried) {
  ++boots_;
  lastBox_ = 0;
  lastFrame_ = ~uint64_t(0);
  dev_ = carried ? std::make_unique<sim::Device>(std::move(*carried)) : std::make_unique<sim::Device>(work_.dir());
  op_ = std::make_unique<Operator>(*dev_);
  dev_->sched().setWatchdogMs(opt_.watchdogMs);
  // A busy thread holds this host thread: the ending is written from the watchdog's.
  dev_->sched().setOnWedged([this](const std::string& why) {
    ending_ = Ending::Error;
    message_ = why;
    wedged_ = true;
    finish();
  });
  dev_->trace().setKeep(false);  // long runs: the trace goes to its file only
  if (traceSink_) dev_->trace().setSink(traceSink_);
  // The device's own lines carry a prefix that tells them from devemu's messages.
  dev_->onDebugOutput = [quiet = opt_.quiet](const std::string& s) {
    if (quiet) return;
    std::string line = s;
    while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.pop_back();
    std::fprintf(stderr, "[device] %s\n", line.c_str());
  };
  if (!opt_.realtime && !frame)
    dev_->sched().setAutoAdvance([this](uint64_t t) {
      // Only where advanceTo would go on by itself: nothing on the way for it to see.
      if (!autoOn_ || stopSignal() || offset_ + t > autoLimit_ || dev_->powerCut() || dev_->rebootRequested() ||
          dev_->windows().frameCounter() != lastFrame_)
        return false;
      if (!autoWhileRunning_) return true;
      for (auto& p : dev_->processes())
        if (p.get() != dev_->kernelProcess() && !p->exited) return true;
      return false;
    });
  if (onBoot) onBoot(*dev_);
  if (observer_) observer_->attach(*dev_);
  if (boots_ == 1)
    for (const auto& f : opt_.faults) {
      try {
        sim::breakDevice(*dev_, f);
      } catch (const sim::FaultError& e) {
        throw ImageProblem("--fault \"" + f + "\": " + e.what());
      }
    }
  startFirstProgram();
}

std::string firstProgram(const Options& o) {
  if (o.command == Options::Command::Run) return o.program;
  const bool launcher = sim::Catalog::instance().program("launcher") || !sim::programImageFile("launcher").empty();
  return launcher ? "\\Windows\\launcher.exe" : "\\Windows\\Selvix.exe";
}

void Session::startFirstProgram() {
  // A reboot starts what the device starts.
  std::u16string path = sim::utf16(firstProgram(boots_ == 1 ? opt_ : Options{}));
  uint32_t err = 0;
  if (!dev_->startProcess(path, u"", err))
    throw ImageProblem(work_.source().string() + ": cannot start " + sim::utf8(path) + " on the device (error " +
                       std::to_string(err) + (err == 2 ? ": no such file" : err == 193 ? ": not a program image" : "") +
                       ")");
}

void Session::reboot() {
  offset_ += dev_->now();
  sim::ImageConfig carried = carriedHardware();
  // A cut armed for a later call still waits for it after the reboot.
  auto armed = dev_->armedPowerCut();
  op_.reset();
  powerOffDevice();  // ends what is left and saves the registry
  dev_.reset();
  bootAgain(std::move(carried));
  if (armed) dev_->armPowerCut(armed->first, armed->second);
}

void Session::bootAgain(sim::ImageConfig carried) {
  try {
    boot(std::move(carried));
  } catch (const ImageProblem& e) {
    // The image was good at power-on: what the run did to the device broke it.
    throw std::runtime_error(std::string("the device cannot boot after a reboot: ") + e.what());
  }
}

sim::ImageConfig Session::carriedHardware() {
  // The image describes the device at power-on; a reboot keeps what the operator did to the
  // hardware and the real-time clock, which runs on.
  sim::ImageConfig carried = sim::loadImageConfig(work_.dir());
  auto& fs = dev_->fs();
  auto vols = fs.volumes();
  carried.cardInserted = fs.cardInserted();
  if (vols.size() > 1) carried.cardWriteProtected = vols[1].writeProtected;
  carried.acLine = sim::Hardware::acLineName(dev_->hw().acLineStatus());
  carried.batteryPercent = dev_->hw().batteryPercent();
  carried.powerQueryFails = dev_->hw().powerQueryFails();
  carried.timeZone = dev_->config().timeZone;
  carried.faults = dev_->config().faults;
  carried.daylight = dev_->daylight();
  sim::ticksToSystemTime(dev_->localTicks() + static_cast<int64_t>(offWait_) * sim::kTicksPerMs, carried.startTime);
  return carried;
}

void Session::cutPower() {
  if (off_) return;
  dev_->cutPower();
  settle();
}

void Session::powerOn() {
  if (!off_) return;
  sim::ImageConfig carried = carriedHardware();
  auto armed = dev_->armedPowerCut();  // a cut armed for a later call still waits for it
  offset_ += dev_->now() + offWait_;
  offWait_ = 0;
  off_ = false;
  op_.reset();
  powerOffDevice();  // nothing is saved: the cut took what was only in memory
  dev_.reset();
  bootAgain(std::move(carried));
  dev_->trace().record("PowerOn", sim::json::object(), nullptr);
  if (armed) dev_->armPowerCut(armed->first, armed->second);
}

void Session::settle() {
  if (int sig = stopSignal(); sig && !finishing_)
    throw Killed(std::string("killed by ") + (sig == SIGINT ? "SIGINT" : "SIGTERM") + " at device time " +
                 std::to_string(deviceTime()) + " ms");
  if (off_) return;
  for (;;) {
    dev_->sched().settle();
    if (dev_->powerCut()) {
      // The threads have stopped; the device stays as the cut left it.
      off_ = true;
      ++cuts_;
      lastBox_ = 0;
      return;
    }
    if (dev_->rebootRequested()) {
      reboot();
      continue;
    }
    pollScreen();
    return;
  }
}

void Session::pollScreen() {
  // Nothing new can be on screen unless something was drawn.
  uint64_t frame = dev_->windows().frameCounter();
  if (frame == lastFrame_) return;
  lastFrame_ = frame;
  for (auto& w : op_->windowsWithControl(1012)) {
    bool station = false;
    for (auto& c : w.controls)
      if (c.id == 1012 && c.multiline()) {
        station = true;
        resultLog_ = c.text;
      }
    if (!station) continue;
    std::vector<const ControlInfo*> boxes;
    for (auto& c : w.controls)
      if (c.check >= 0 && c.visible) boxes.push_back(&c);
    std::stable_sort(boxes.begin(), boxes.end(),
                     [](const ControlInfo* a, const ControlInfo* b) { return a->rect.top < b->rect.top; });
    stationBoxes_.clear();
    for (auto* c : boxes) stationBoxes_.push_back(c->text);
  }
  if (resultLog_) {
    size_t lines = parseResults(*resultLog_).size();
    if (lines < lineTimes_.size()) lineTimes_.clear();  // a fresh log
    while (lineTimes_.size() < lines) lineTimes_.push_back(deviceTime());
  }
  auto mb = op_->messageBox();
  if (!mb) {
    lastBox_ = 0;
    return;
  }
  if (mb->handle == lastBox_) return;
  lastBox_ = mb->handle;
  screenshot("msgbox");
}

std::optional<fs::path> Session::screenshot(const std::string& name) {
  if (!opt_.screenshots) return std::nullopt;
  char seq[16];
  std::snprintf(seq, sizeof seq, "%04d-", ++shotSeq_);
  fs::path file = *opt_.screenshots / (seq + name + ".png");
  std::error_code ec;
  fs::create_directories(*opt_.screenshots, ec);
  try {
    op_->writeScreenshot(file);
  } catch (const OperatorError&) {
    throw OutputError(file.string() + ": cannot write the screenshot");
  }
  shots_.push_back(file);
  shotTimes_.push_back(deviceTime());
  return file;
}

void Session::noteStart(const WindowInfo& station) {
  std::vector<const ControlInfo*> boxes;
  for (auto& c : station.controls)
    if (c.check > 0 && c.visible && c.enabled) boxes.push_back(&c);
  // Top to bottom is the order the station runs them in.
  std::stable_sort(boxes.begin(), boxes.end(),
                   [](const ControlInfo* a, const ControlInfo* b) { return a->rect.top < b->rect.top; });
  if (!ticked_) {
    ticked_.emplace();
    startedMs_ = deviceTime();
  }
  for (auto* c : boxes)
    if (std::find(ticked_->begin(), ticked_->end(), c->text) == ticked_->end()) ticked_->push_back(c->text);
}

namespace {
constexpr int kStartButton = 1007, kResultLog = 1012;

bool isStation(const WindowInfo& w) {
  bool start = false, log = false;
  for (auto& c : w.controls) {
    start = start || c.id == kStartButton;
    log = log || (c.id == kResultLog && c.multiline());
  }
  return start && log;
}
}  // namespace

void Session::beforePress(int x, int y) {
  if (!op_) return;
  for (auto& w : op_->windows()) {
    if (!w.visible || x < w.rect.left || x >= w.rect.right || y < w.rect.top || y >= w.rect.bottom) continue;
    for (auto& c : w.controls)
      if (c.id == kStartButton && c.visible && x >= c.rect.left && x < c.rect.right && y >= c.rect.top &&
          y < c.rect.bottom && isStation(w))
        noteStart(w);
    return;  // the top window under the pen takes the press
  }
}

void Session::beforeClick(int id) {
  if (!op_ || id != kStartButton) return;
  for (auto& w : op_->windows())
    for (auto& c : w.controls)
      if (c.id == id) {
        if (isStation(w)) noteStart(w);
        return;
      }
}

// ---------------------------------------------------------------- time

uint64_t Session::quietState() {
  // An FNV-style hash of the windows, their controls' text and state, the message
  // box and the processes. Drawing alone (a clock, an animation) is not counted.
  uint64_t h = 1469598103934665603ull;
  auto mix = [&](uint64_t v) { h = (h ^ v) * 1099511628211ull; };
  auto text = [&](const std::string& t) {
    mix(t.size());
    for (unsigned char c : t) mix(c);
  };
  for (auto& w : op_->windows()) {
    mix(w.handle);
    text(w.cls);
    text(w.text);
    mix(uint64_t(w.visible) | uint64_t(uint32_t(w.rect.left)) << 1 | uint64_t(uint32_t(w.rect.top)) << 33);
    for (auto& c : w.controls) {
      mix(uint64_t(uint32_t(c.id)) | uint64_t(c.visible) << 32 | uint64_t(c.enabled) << 33 | uint64_t(c.check + 1) << 34);
      text(c.text);
    }
  }
  auto mb = op_->messageBox();
  mix(mb ? mb->handle : 0);
  for (auto& p : dev_->processes()) mix(uint64_t(p->pid) << 1 | (p->exited ? 1 : 0));
  mix(uint64_t(boots_));
  mix(uint64_t(op_->backlightPercent()));
  return h;
}

void Session::waitHost(uint64_t total) {
  // Real time: the device clock may not run ahead of the host clock.
  if (frame && !frame()) {
    stopped_ = true;
    return;
  }
  auto hostMs = [&] {
    return static_cast<uint64_t>(
        std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - hostStart_).count());
  };
  uint64_t h = hostMs();
  if (h < total) std::this_thread::sleep_for(std::chrono::milliseconds(std::min<uint64_t>(total - h, 16)));
}

bool Session::advanceTo(uint64_t total) {
  for (;;) {
    settle();
    if (stopped_) return true;
    if (off_) {
      // Nothing on the device runs; only the clock does (the window keeps its frames).
      if (frame && !frame()) stopped_ = true;
      if (opt_.realtime) std::this_thread::sleep_for(std::chrono::milliseconds(16));
      if (total > deviceTime()) offWait_ += total - deviceTime();
      return true;
    }
    uint64_t now = deviceTime();
    bool limited = false;
    uint64_t goal = std::max(total, now);
    if (opt_.maxDeviceTime && *opt_.maxDeviceTime < goal) {
      goal = std::max(*opt_.maxDeviceTime, now);
      limited = true;
    }
    uint64_t reach = goal;  // how far the device may move the clock on itself
    if (autoWhileRunning_)
      reach = std::max(goal, std::min(opt_.maxDeviceTime ? std::max(*opt_.maxDeviceTime, now) : ~uint64_t(0), autoCap_));
    auto nd = dev_->sched().nextDeadline();
    bool deadline = nd && offset_ + *nd <= goal;
    if (deadline) goal = std::max(now, offset_ + *nd);
    if (opt_.realtime) {
      auto host = static_cast<uint64_t>(
          std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - hostStart_).count());
      if (host < goal) {
        waitHost(goal);
        continue;
      }
    }
    if (deadline) {
      struct AutoOn {
        Session& s;
        ~AutoOn() { s.autoOn_ = false; }
      } on{*this};
      autoOn_ = true;
      autoLimit_ = reach;
      dev_->sched().advanceOne();
      continue;
    }
    dev_->sched().advanceTo(goal - offset_);
    settle();
    if (limited) {
      limitHit_ = true;
      return false;
    }
    return true;
  }
}

bool Session::runUntil(const std::function<bool()>& pred, uint64_t limitMs) {
  settle();
  if (off_) return pred();  // nothing changes while the power is off
  uint64_t end = deviceTime() + limitMs;
  while (!pred()) {
    if (stopped_) return false;
    uint64_t now = deviceTime();
    if (now >= end) return false;
    auto nd = dev_->sched().nextDeadline();
    // Nothing is due and nobody can act: in virtual time nothing will change.
    if (!nd && !opt_.realtime) return false;
    uint64_t target = nd ? std::min(std::max(offset_ + *nd, now), end) : end;
    if (opt_.realtime) target = std::min(target, now + 50);  // let the window's input in
    if (!advanceTo(target)) return false;
  }
  return true;
}

// ---------------------------------------------------------------- the run

void Session::openTrace() {
  // The trace file is made only once the device is up: a run refused for its image writes nothing.
  if (!opt_.trace || traceOpen_) return;
  traceOpen_ = true;
  auto early = std::static_pointer_cast<std::stringstream>(traceSink_);
  // A file is written beside its place and renamed over it at the end: a full disk or a
  // signal never leaves a trace cut mid-record. A pipe or a device gets the bytes as they come.
  struct stat st {};
  fs::path into = *opt_.trace;
  if (::lstat(opt_.trace->c_str(), &st) != 0 || S_ISREG(st.st_mode)) {
    into = traceTemp_ = opt_.trace->string() + ".tmp" + std::to_string(::getpid());  // as the report's
    removeOnSignals(traceTemp_);
  }
  auto f = std::make_shared<std::ofstream>(into, std::ios::binary | std::ios::trunc);
  if (!*f) throw OutputError(opt_.trace->string() + ": cannot write the trace");
  *f << early->str();
  traceSink_ = f;
  dev_->trace().setSink(traceSink_);
}

int Session::run() {
  runEndsItselfOnSignals(true);
  struct Off {
    ~Off() { runEndsItselfOnSignals(false); }
  } off;
  // Without --trace the web page's trace stays in memory.
  if (opt_.trace || opt_.html) traceSink_ = std::make_shared<std::stringstream>();
  hostStart_ = std::chrono::steady_clock::now();
  {
    std::time_t t = std::time(nullptr);
    std::tm utc{};
    gmtime_r(&t, &utc);
    char b[32];
    std::strftime(b, sizeof b, "%Y-%m-%dT%H:%M:%S", &utc);
    timestamp_ = b;
  }
  try {
    boot(std::exchange(firstConfig_, std::nullopt));
    openTrace();
    settle();
    if (script_) {
      for (const Step& s : script_->steps) {
        if (stopped_) break;
        settle();
        dev_->trace().record("Step", sim::json{{"line", s.line}, {"step", s.source}}, nullptr);
        if (s.kind == StepKind::Click) beforeClick(int(s.nums[0]));
        if (s.kind == StepKind::Tap) beforePress(int(s.nums[0]), int(s.nums[1]));
        try {
          runStep(s);
        } catch (const std::exception& e) {
          dev_->trace().record("StepFailed", sim::json{{"line", s.line}, {"step", s.source}, {"message", e.what()}},
                               false);
          throw;
        }
      }
      settle();
    }
    if (observer_ && !stopped_) observer_->run();
    if (scriptDone && script_) scriptDone();
    if (limitHit_ && !frame) {
      // The operator's run met the limit: nothing acts after it.
      ending_ = Ending::TimeLimit;
    } else if (frame) {
      // The window stays until it is closed.
      while (!stopped_)
        if (!advanceTo(deviceTime() + 100)) break;
      ending_ = stopped_ ? Ending::PoweredOff : Ending::TimeLimit;
    } else if (observer_ && observer_->failure()) {
      // The operator could not finish the factory test: the run ends here, failed.
      ending_ = Ending::Failed;
    } else {
      ending_ = Ending::Settled;
      // A device that only ticks ends as idle: kQuietMs of device time after anything
      // new showed (a window, a control's text or state, a message box, a process
      // started or ended, the backlight), a deadline passes and nothing new shows. A state seen before in the run
      // (a blinking cursor, a bar that fills and empties, over and over) is nothing new.
      constexpr uint64_t kQuietMs = 60000;
      std::set<uint64_t> seen{quietState()};
      uint64_t quietSince = deviceTime();
      for (;;) {
        settle();
        if (stopped_ || off_) {
          ending_ = Ending::PoweredOff;
          break;
        }
        // With every program gone nothing is left to run, whatever alarms remain.
        bool running = false;
        for (auto& p : dev_->processes())
          running = running || (p.get() != dev_->kernelProcess() && !p->exited);
        if (!running) {
          ending_ = Ending::ProgramsEnded;
          break;
        }
        // Only a thread's timeout keeps the run going: alarms (notifications at a
        // time of day) may chain without end, as a clock service's do.
        std::optional<uint64_t> nd;
        for (sim::SimThread* t : dev_->sched().threads()) {
          if (t->state != sim::SimThread::State::Blocked) continue;
          auto dl = t->wait.deadlineFn ? t->wait.deadlineFn() : t->wait.deadline;
          if (dl && (!nd || *dl < *nd)) nd = dl;
        }
        if (!nd) break;
        // The device goes on by itself for as long as its programs run.
        autoWhileRunning_ = true;
        autoCap_ = quietSince + kQuietMs;
        bool more = advanceTo(offset_ + *nd);
        autoWhileRunning_ = false;
        autoCap_ = ~uint64_t(0);
        if (!more) {
          ending_ = Ending::TimeLimit;
          break;
        }
        settle();
        if (stopped_ || off_) continue;
        if (seen.insert(quietState()).second) {
          quietSince = deviceTime();  // something new: the quiet starts again
          if (seen.size() > 4096) seen = {quietState()};
        } else if (deviceTime() - quietSince >= kQuietMs) {
          ending_ = Ending::Idle;
          message_ = "nothing new on the device for " + std::to_string(kQuietMs / 1000) + " s of device time";
          break;
        }
      }
    }
    if (observer_ && observer_->failure() && ending_ != Ending::TimeLimit) {
      ending_ = Ending::Failed;
      message_ = *observer_->failure();
    }
    if (ending_ == Ending::TimeLimit && message_.empty())
      message_ = "the device time limit of " + std::to_string(opt_.maxDeviceTime.value_or(0)) + " ms was reached";
  } catch (const StepFailed& e) {
    // A step cut short by the limit: the limit ended the run, the step names where.
    ending_ = limitHit_ ? Ending::TimeLimit : Ending::Failed;
    message_ = e.what();
  } catch (const Killed& e) {
    ending_ = Ending::Killed;
    message_ = e.what();
  } catch (const ImageProblem&) {
    throw;  // only the first boot says so (a reboot's failure is the device's): nothing is written
  } catch (const std::exception& e) {
    ending_ = Ending::Error;
    message_ = e.what();
    wedged_ = dev_ && dev_->sched().running() != nullptr;
  }
  finish();
  return exitCode_;
}

void Session::finish() {
  finishing_ = true;
  if (wedged_) {
    // A thread still runs (a busy loop): the device can neither settle nor power off.
    // What it shows is read as it stands, then devemu leaves without waiting for it.
    try {
      screenshot("final");
    } catch (const std::exception&) {
    }
    try {
      finalState_ = snapshot(*this);
    } catch (const std::exception&) {
    }
    writeOutputs();
    std::fflush(nullptr);
    work_.discard();
    std::_Exit(exitCode_);
  }
  if (dev_) {
    try {
      settle();
    } catch (const std::exception& e) {
      if (message_.empty()) message_ = e.what();
    }
    try {
      screenshot("final");
    } catch (const std::exception& e) {
      if (ending_ != Ending::Failed) ending_ = Ending::Error;
      if (message_.empty()) message_ = e.what();
    }
    finalState_ = snapshot(*this);
  }
  op_.reset();
  if (dev_) powerOffDevice();  // every process ends, the registry is saved
  dev_.reset();
  for (auto& p : problems_) std::fprintf(stderr, "devemu: device: %s\n", p.c_str());
  // A problem on the device (a save that failed, at power-off too) fails the run.
  if (!problems_.empty() && ending_ != Ending::Failed && ending_ != Ending::Error) {
    ending_ = Ending::Error;
    message_ = problems_.front();
  }
  if (finalState_.is_object()) finalState_["problems"] = problems_;
  writeOutputs();
}

void Session::powerOffDevice() {
  try {
    dev_->powerOff();
  } catch (const std::exception& e) {
    dev_->problem(std::string("power-off: ") + e.what());
  }
  problems_.insert(problems_.end(), dev_->problems.begin(), dev_->problems.end());
  dev_->problems.clear();
}
namespace {
std::string readTraceFile(const fs::path& f) {
  std::ifstream in(f, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}
}  // namespace

void Session::writeOutputs() {
  if (traceSink_ && traceOpen_) {
    traceSink_->flush();
    if (auto* f = dynamic_cast<std::ofstream*>(traceSink_.get())) f->close();
    if (!traceTemp_.empty()) {
      if (!*traceSink_ || ::rename(traceTemp_.c_str(), opt_.trace->c_str()) != 0) {
        traceSink_->setstate(std::ios::badbit);
        ::unlink(traceTemp_.c_str());
      }
      forgetOnSignals(traceTemp_);
      traceTemp_.clear();
    }
    if (!*traceSink_) {
      if (ending_ != Ending::Failed) ending_ = Ending::Error;
      if (message_.empty()) message_ = opt_.trace->string() + ": cannot write the trace";
      else std::fprintf(stderr, "devemu: %s: cannot write the trace\n", opt_.trace->string().c_str());
    }
  }
  // A run the limit cut short did not get to its end: it is no pass.
  exitCode_ = ending_ == Ending::Failed || ending_ == Ending::Error || ending_ == Ending::TimeLimit ||
                      ending_ == Ending::Killed
                  ? 1
                  : 0;
  if (exitCode_ == 0 && opt_.failOnTestFailure && resultLog_)
    for (const auto& line : parseResults(*resultLog_))
      if (!line.ok) exitCode_ = kExitTestFailed;
  sim::json rep = finalState_;
  rep["ended"] = endingName(ending_);
  rep["message"] = message_;
  rep["exitCode"] = exitCode_;
  rep["timestamp"] = timestamp_;
  rep["deviceTimeMs"] = offset_;  // reset() left the last boot's time behind
  if (finalState_.contains("deviceTimeMs")) rep["deviceTimeMs"] = finalState_["deviceTimeMs"];
  rep["boots"] = boots_;
  rep["powerCuts"] = cuts_;
  sim::json shots = sim::json::array();
  for (auto& s : shots_) shots.push_back(s.string());
  rep["screenshots"] = shots;
  rep["screenshotTimesMs"] = shotTimes_;
  if (!work_.temporary()) rep["workingCopy"] = work_.dir().string();
  rep["resultLog"] = resultLog_ ? sim::json(*resultLog_) : sim::json(nullptr);
  rep["station"] = sim::json{{"boxes", stationBoxes_},
                             {"ticked", ticked_ ? sim::json(*ticked_) : sim::json(nullptr)},
                             {"startedMs", startedMs_},
                             {"lineTimesMs", lineTimes_}};
  if (observer_) rep["operator"] = observer_->report();
  lastReport_ = rep;
  if (!message_.empty()) std::fprintf(stderr, "devemu: %s\n", message_.c_str());
  std::vector<std::pair<std::string, std::string>> written;
  auto out = [&](const char* what, const std::optional<fs::path>& file, auto&& write) {
    if (!file) return;
    try {
      write(*file);
      written.emplace_back(what, file->string());
    } catch (const std::exception& e) {
      std::fprintf(stderr, "devemu: %s\n", e.what());
      exitCode_ = 1;
    }
  };
  out("report", opt_.report, [&](const fs::path& f) { writeJson(f, rep); });
  out("junit", opt_.junit, [&](const fs::path& f) { writeJunit(f, rep); });
  out("html", opt_.html, [&](const fs::path& f) {
    std::string trace;
    if (auto* kept = dynamic_cast<std::stringstream*>(traceSink_.get())) trace = kept->str();
    else if (opt_.trace) trace = readTraceFile(*opt_.trace);
    writeOutput(f, htmlReport(rep, trace));
  });
  if (opt_.trace && traceOpen_ && *traceSink_) written.emplace_back("trace", opt_.trace->string());
  if (!work_.temporary()) written.emplace_back("state", work_.dir().string());
  if (opt_.summary) {
    rep["exitCode"] = exitCode_;
    printSummary(stdout, rep, written);
    // A summary lost (a full disk, a closed pipe) is an output not written.
    if (std::fflush(stdout) != 0 || std::ferror(stdout)) {
      std::fprintf(stderr, "devemu: standard output: cannot write the summary: %s\n", std::strerror(errno));
      exitCode_ = 1;
    }
  }
}

}  // namespace emu
