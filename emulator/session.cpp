#include "emulator/session.h"
#include "platform/sim/hardware.h"

#include <cstdio>
#include <fstream>
#include <thread>

#include "emulator/report.h"
#include "platform/sim/catalog.h"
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
  }
  return "?";
}

Session::Session(Options opt, WorkingCopy& work, std::optional<Script> script)
    : opt_(std::move(opt)), work_(work), script_(std::move(script)) {}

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
  dev_->trace().setKeep(false);  // long runs: the trace goes to its file only
  if (traceSink_) dev_->trace().setSink(traceSink_);
  dev_->onDebugOutput = [](const std::string& s) {
    std::string line = s;
    while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.pop_back();
    std::fprintf(stderr, "%s\n", line.c_str());
  };
  if (!opt_.realtime && !frame)
    dev_->sched().setAutoAdvance([this](uint64_t t) {
      // Only where advanceTo would go on by itself: nothing on the way for it to see.
      if (!autoOn_ || offset_ + t > autoLimit_ || dev_->powerCut() || dev_->rebootRequested() ||
          dev_->windows().frameCounter() != lastFrame_)
        return false;
      if (!autoWhileRunning_) return true;
      for (auto& p : dev_->processes())
        if (p.get() != dev_->kernelProcess() && !p->exited) return true;
      return false;
    });
  if (onBoot) onBoot(*dev_);
  startFirstProgram();
}

void Session::startFirstProgram() {
  std::u16string path;
  if (opt_.command == Options::Command::Run && boots_ == 1)
    path = sim::utf16(opt_.program);
  else if (sim::Catalog::instance().program("launcher"))
    path = u"\\Windows\\launcher.exe";
  else
    path = u"\\Windows\\Selvix.exe";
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
  dev_.reset();  // ends what is left and saves the registry
  boot(std::move(carried));
  if (armed) dev_->armPowerCut(armed->first, armed->second);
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
  dev_.reset();  // nothing is saved: the cut took what was only in memory
  boot(std::move(carried));
  dev_->trace().record("PowerOn", sim::json::object(), nullptr);
  if (armed) dev_->armPowerCut(armed->first, armed->second);
}

void Session::settle() {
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
  for (auto& w : op_->windows())
    for (auto& c : w.controls)
      if (c.id == 1012 && c.multiline()) resultLog_ = c.text;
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
  op_->writeScreenshot(file);
  shots_.push_back(file);
  return file;
}

// ---------------------------------------------------------------- time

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
    if (autoWhileRunning_) reach = opt_.maxDeviceTime ? std::max(*opt_.maxDeviceTime, now) : ~uint64_t(0);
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

int Session::run() {
  if (opt_.trace) {
    auto f = std::make_shared<std::ofstream>(*opt_.trace, std::ios::binary | std::ios::trunc);
    if (!*f) throw ImageProblem(opt_.trace->string() + ": cannot write the trace");
    traceSink_ = f;
  }
  if (opt_.screenshots) fs::create_directories(*opt_.screenshots);
  hostStart_ = std::chrono::steady_clock::now();
  try {
    boot();
    settle();
    if (script_) {
      for (const Step& s : script_->steps) {
        if (stopped_) break;
        settle();
        dev_->trace().record("Step", sim::json{{"line", s.line}, {"step", s.source}}, nullptr);
        runStep(s);
      }
      settle();
    }
    if (scriptDone && script_) scriptDone();
    if (frame) {
      // The window stays until it is closed.
      while (!stopped_)
        if (!advanceTo(deviceTime() + 100)) break;
      ending_ = stopped_ ? Ending::PoweredOff : Ending::TimeLimit;
    } else {
      ending_ = Ending::Settled;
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
        bool more = advanceTo(offset_ + *nd);
        autoWhileRunning_ = false;
        if (!more) {
          ending_ = Ending::TimeLimit;
          break;
        }
      }
    }
    if (ending_ != Ending::Failed && !dev_->problems.empty()) {
      ending_ = Ending::Error;
      message_ = dev_->problems.front();
    }
  } catch (const StepFailed& e) {
    ending_ = Ending::Failed;
    message_ = e.what();
  } catch (const ImageProblem&) {
    throw;
  } catch (const std::exception& e) {
    ending_ = Ending::Error;
    message_ = e.what();
    wedged_ = dev_ && dev_->sched().running() != nullptr;
  }
  finish();
  if (!message_.empty()) std::fprintf(stderr, "devemu: %s\n", message_.c_str());
  return ending_ == Ending::Failed || ending_ == Ending::Error ? 1 : 0;
}

void Session::finish() {
  if (wedged_) {
    // A thread still runs (a busy loop): looking at the device or powering it off
    // would wait for it for ever. Say what happened and leave.
    sim::json rep{{"ended", endingName(ending_)}, {"message", message_}, {"exitCode", 1}, {"boots", boots_},
                  {"deviceTimeMs", deviceTime()}};
    sim::json shots = sim::json::array();
    for (auto& s : shots_) shots.push_back(s.string());
    rep["screenshots"] = shots;
    if (opt_.report) writeJson(*opt_.report, rep);
    std::fprintf(stderr, "devemu: %s\n", message_.c_str());
    if (traceSink_) traceSink_->flush();
    std::fflush(nullptr);
    work_.discard();
    std::_Exit(1);
  }
  if (dev_) {
    try {
      settle();
    } catch (const std::exception& e) {
      if (message_.empty()) message_ = e.what();
    }
    screenshot("final");
    finalState_ = snapshot(*this);
    for (auto& p : dev_->problems) std::fprintf(stderr, "devemu: device: %s\n", p.c_str());
  }
  op_.reset();
  dev_.reset();  // powers off: every process ends, the registry is saved
  sim::json rep = finalState_;
  rep["ended"] = endingName(ending_);
  rep["message"] = message_;
  rep["exitCode"] = ending_ == Ending::Failed || ending_ == Ending::Error ? 1 : 0;
  rep["deviceTimeMs"] = offset_;  // reset() left the last boot's time behind
  if (finalState_.contains("deviceTimeMs")) rep["deviceTimeMs"] = finalState_["deviceTimeMs"];
  rep["boots"] = boots_;
  rep["powerCuts"] = cuts_;
  sim::json shots = sim::json::array();
  for (auto& s : shots_) shots.push_back(s.string());
  rep["screenshots"] = shots;
  if (!work_.temporary()) rep["workingCopy"] = work_.dir().string();
  rep["resultLog"] = resultLog_ ? sim::json(*resultLog_) : sim::json(nullptr);
  lastReport_ = rep;
  if (opt_.report) writeJson(*opt_.report, rep);
  if (opt_.junit) writeJunit(*opt_.junit, rep);
}

}  // namespace emu
