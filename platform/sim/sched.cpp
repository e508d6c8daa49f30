#include "platform/sim/sched.h"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <stdexcept>
#include <system_error>

#include "platform/sim/device.h"

namespace sim {

namespace {
thread_local SimThread* tlsCurrent = nullptr;
}

SimThread* currentThread() { return tlsCurrent; }
void setCurrentThread(SimThread* t) { tlsCurrent = t; }

Scheduler::~Scheduler() {
  joinAll();
  {
    std::unique_lock lk(m_);
    stopWatcher_ = true;
  }
  watcherCv_.notify_all();
  if (watcher_.joinable()) watcher_.join();
}

void Scheduler::setNow(uint64_t t) {
  std::unique_lock lk(m_);
  now_ = t;
}

bool Scheduler::inDevice() const { return tlsCurrent != nullptr; }

// A killed thread unwinds by exception; a platform call made by a destructor on
// the way out must not throw a second one (that would terminate the host).
static bool mustUnwind(const SimThread* t) {
  return t && t->killed && !t->finishing && std::uncaught_exceptions() == 0;
}

void Scheduler::checkKilled() {
  if (mustUnwind(tlsCurrent)) throw ThreadKilled{};
}

WaitOutcome Scheduler::block(WaitSpec spec) {
  SimThread* self = tlsCurrent;
  if (!self) throw std::logic_error("blocking platform call outside a simulated thread");
  std::unique_lock lk(m_);
  if (mustUnwind(self)) throw ThreadKilled{};
  if (self->killed && !self->finishing) return WaitOutcome::TimedOut;  // unwinding: never block again
  if (spec.ready && spec.ready()) return WaitOutcome::Completed;
  auto dl = spec.deadlineFn ? spec.deadlineFn() : spec.deadline;
  if (dl && *dl <= now_) {
    // Sleep(0) and a zero timeout give the rest of the turn to the threads that are
    // ready, as on the device, so that a thread polling this way lets them on.
    if (ready_.empty()) return WaitOutcome::TimedOut;
    self->state = SimThread::State::Ready;
    ready_.push_back(self);
    dispatchLocked(&lk);
    switchLocked(lk, self);
    if (mustUnwind(self)) throw ThreadKilled{};
    return spec.ready && spec.ready() ? WaitOutcome::Completed : WaitOutcome::TimedOut;
  }
  self->wait = std::move(spec);
  self->state = SimThread::State::Blocked;
  self->blockedSince = now_;
  dispatchLocked(&lk);
  switchLocked(lk, self);
  self->wait = WaitSpec{};
  if (mustUnwind(self)) throw ThreadKilled{};
  return self->outcome;
}

void Scheduler::poke() {
  std::unique_lock lk(m_);
  scanLocked();
}

void Scheduler::wakeLocked(SimThread* t, WaitOutcome o) {
  t->outcome = o;
  t->state = SimThread::State::Ready;
  ready_.push_back(t);
}

void Scheduler::scanLocked() {
  // Fixed order (creation order) keeps runs reproducible.
  for (auto& up : threads_) {
    SimThread* t = up.get();
    if (t->state != SimThread::State::Blocked) continue;
    if (t->killed && !t->finishing) {
      wakeLocked(t, WaitOutcome::Completed);
      continue;
    }
    if (t->wait.ready && t->wait.ready()) wakeLocked(t, WaitOutcome::Completed);
  }
}

void Scheduler::dispatchLocked(std::unique_lock<std::mutex>* lk) {
  scanLocked();
  while (ready_.empty() && lk && autoAdvance_ && autoAdvanceLocked(*lk)) scanLocked();
  if (ready_.empty()) {
    running_ = nullptr;
    return;
  }
  running_ = ready_.front();
  ready_.pop_front();
  running_->state = SimThread::State::Running;
  ++switches_;
  if (now_ != stallNow_) {
    stallNow_ = now_;
    stallClockStale_ = true;
    ranInWindow_.clear();
  }
  if (std::find(ranInWindow_.begin(), ranInWindow_.end(), running_) == ranInWindow_.end())
    ranInWindow_.push_back(running_);
  // Device time only moves once every thread waits: threads that keep handing the
  // turn to each other hold it still for ever. The host clock is read now and then
  // (every event would cost more than the event).
  if (lk && (switches_ & 1023) == 0) {
    auto host = std::chrono::steady_clock::now();
    if (stallClockStale_) {
      stallClockStale_ = false;
      stallSince_ = host;
    } else if (host - stallSince_ > std::chrono::milliseconds(watchdogMs_)) {
      stalled_ = true;
    }
  }
}

void Scheduler::switchLocked(std::unique_lock<std::mutex>& lk, SimThread* self, Fiber* ending) {
  SimThread* to = stalled_ ? nullptr : running_;
  if (to == self) return;
  Fiber& from = ending ? *ending : self ? *self->fiber : driver_;
  Fiber& target = to ? *to->fiber : driver_;
  inDevice_ = to != nullptr;
  tlsCurrent = to;
  lk.unlock();
  Fiber::switchTo(from, target, ending != nullptr);
  lk.lock();
}

// Ends the waits whose deadline has come: completed if their condition holds, else timed out.
void Scheduler::wakeDueLocked() {
  for (auto& up : threads_) {
    SimThread* t = up.get();
    if (t->state != SimThread::State::Blocked) continue;
    auto dl = t->wait.deadlineFn ? t->wait.deadlineFn() : t->wait.deadline;
    if (dl && *dl <= now_) {
      bool ok = t->wait.ready && t->wait.ready();
      wakeLocked(t, ok ? WaitOutcome::Completed : WaitOutcome::TimedOut);
    }
  }
}

// What advanceOne and the settle after it do, for a deadline that is a thread's
// and comes before every alarm; the calling thread holds the turn throughout.
bool Scheduler::autoAdvanceLocked(std::unique_lock<std::mutex>& lk) {
  std::optional<uint64_t> next;
  for (auto& up : threads_) {
    SimThread* t = up.get();
    if (t->state != SimThread::State::Blocked) continue;
    auto dl = t->wait.deadlineFn ? t->wait.deadlineFn() : t->wait.deadline;
    if (dl && (!next || *dl < *next)) next = dl;
  }
  if (!next) return false;
  for (auto& a : alarms_)
    if (a.at <= *next) return false;
  uint64_t to = std::max(*next, now_);
  // Unlocked: the driver may look at the device. It cannot run meanwhile, since
  // running_ still names this thread.
  lk.unlock();
  bool may = false;
  try {
    may = autoAdvance_(to);
  } catch (...) {
    may = false;
  }
  lk.lock();
  if (!may) return false;
  now_ = to;
  wakeDueLocked();
  return true;
}

void Scheduler::setAutoAdvance(std::function<bool(uint64_t)> may) {
  std::unique_lock lk(m_);
  autoAdvance_ = std::move(may);
}

SimThread* Scheduler::spawn(Process* proc, std::string name, std::function<uint32_t()> body) {
  std::unique_lock lk(m_);
  auto t = std::make_unique<SimThread>();
  SimThread* raw = t.get();
  raw->tid = nextTid_;
  nextTid_ += 4;
  raw->proc = proc;
  raw->dev = &dev_;
  raw->name = std::move(name);
  raw->body = std::move(body);
  raw->state = SimThread::State::Ready;
  freeEndedLocked();
  if (failSpawns_ > 0) {
    --failSpawns_;
    return nullptr;
  }
  raw->fiber = Fiber::create(&Scheduler::fiberEntry, raw);
  // No stack: no record either, so nothing can hand it the baton.
  if (!raw->fiber) return nullptr;
  ready_.push_back(raw);
  threads_.push_back(std::move(t));
  return raw;
}

void Scheduler::freeEndedLocked() {
  // Never the stack the caller stands on: a finished thread has left its own for good.
  ended_.clear();
}

void Scheduler::fiberEntry(void* thread) {
  auto* t = static_cast<SimThread*>(thread);
  t->dev->sched().threadMain(t);
}

void Scheduler::threadMain(SimThread* t) {
  uint32_t code = 0;
  if (!t->killed) {
    FaultLanding landing;
    if (programImagesLoaded()) armFaultHandlers();
    if (sigsetjmp(landing.jump, 1) == 0) {
      t->landing = &landing;
      try {
        code = t->body();
      } catch (const ThreadKilled&) {
        code = 0;
      } catch (const std::exception& e) {
        dev_.problem("thread " + std::to_string(t->tid) + " (" + t->name + ") ended by an exception: " + e.what());
        code = 0xC0000005u;
      }
      t->landing = nullptr;
    } else {
      // Its program faulted: the frames above were left where they stood, as the
      // device's kernel leaves a faulting thread's.
      t->landing = nullptr;
      code = dev_.programFaulted(t, landing.fault);
    }
  }
  if (t->exitCode == 0x103) t->exitCode = code;
  t->finishing = true;
  try {
    dev_.threadEnded(t);
  } catch (const std::exception& e) {
    dev_.problem(std::string("clean-up of a thread failed: ") + e.what());
  }
  // Thread-local state goes last, in reverse order of creation.
  while (!t->locals.empty()) {
    auto s = t->locals.back();
    t->locals.pop_back();
    s.destroy(s.obj);
  }
  t->image.reset();
  std::unique_lock lk(m_);
  t->state = SimThread::State::Finished;
  t->body = nullptr;
  // Freed by whoever runs next, off this stack.
  Fiber* mine = t->fiber.get();
  ended_.push_back(std::move(t->fiber));
  dispatchLocked(&lk);
  switchLocked(lk, t, mine);
}

void Scheduler::kill(SimThread* t) {
  // Called by the baton holder; the target is not running.
  std::unique_lock lk(m_);
  if (t->state == SimThread::State::Finished || t->finishing) return;
  t->killed = true;
  if (t->state == SimThread::State::Blocked) wakeLocked(t, WaitOutcome::Completed);
}

void Scheduler::settle() {
  if (tlsCurrent) throw std::logic_error("settle from a simulated thread");
  std::unique_lock lk(m_);
  freeEndedLocked();
  if (running_ == nullptr) {
    scanLocked();
    if (ready_.empty()) return;
    dispatchLocked();
  }
  if (!watcher_.joinable()) watcher_ = std::thread([this] { watch(); });
  stalled_ = false;
  stallNow_ = now_;
  stallSince_ = std::chrono::steady_clock::now();
  stallClockStale_ = false;
  ranInWindow_.clear();
  if (running_) ranInWindow_.push_back(running_);
  // Back here once every thread waits, or when the watchdog says time stood still.
  switchLocked(lk, nullptr);
  freeEndedLocked();
  if (stalled_) {
    stalled_ = false;
    auto who = [](const SimThread* t) {
      return "thread " + std::to_string(t->tid) + " (" + t->name + ") of " +
             (t->proc ? t->proc->nameUtf8() : std::string("?"));
    };
    std::string names;
    for (const SimThread* t : ranInWindow_) names += (names.empty() ? "" : ", ") + who(t);
    throw std::runtime_error("watchdog: device time stood still at " + std::to_string(now_) + " ms for " +
                             std::to_string(watchdogMs_) + " ms of host time while " + names +
                             " kept running (waking each other without ever waiting for time to pass?)");
  }
}

void Scheduler::setWatchdogMs(uint64_t ms) {
  std::unique_lock lk(m_);
  watchdogMs_ = ms;
}

void Scheduler::setOnWedged(std::function<void(const std::string&)> fn) {
  std::unique_lock lk(m_);
  onWedged_ = std::move(fn);
}

// A thread in a busy loop never comes back to the scheduler: only another host
// thread can see it. It looks while the device runs and names the thread once the
// baton has not moved, nor the clock, for the watchdog's time.
void Scheduler::watch() {
  std::unique_lock lk(m_);
  uint64_t seenSwitches = switches_, seenNow = now_;
  auto since = std::chrono::steady_clock::now();
  while (!stopWatcher_) {
    auto limit = std::chrono::milliseconds(watchdogMs_);
    watcherCv_.wait_for(lk, std::max<std::chrono::milliseconds>(limit / 4, std::chrono::milliseconds(5)));
    if (stopWatcher_) break;
    auto now = std::chrono::steady_clock::now();
    if (!inDevice_ || switches_ != seenSwitches || now_ != seenNow || !running_) {
      seenSwitches = switches_;
      seenNow = now_;
      since = now;
      continue;
    }
    if (now - since < limit) continue;
    const SimThread* t = running_;
    std::string msg = "watchdog: thread " + std::to_string(t->tid) + " (" + t->name + ") of " +
                      (t->proc ? t->proc->nameUtf8() : std::string("?")) + " has run outside the platform for " +
                      std::to_string(watchdogMs_) + " ms of host time (a busy loop?)";
    auto fn = onWedged_;
    lk.unlock();
    if (fn) fn(msg);
    std::fprintf(stderr, "devemu: %s\n", msg.c_str());
    std::fflush(stderr);
    std::_Exit(70);
  }
}

std::optional<uint64_t> Scheduler::nextDeadline() {
  std::unique_lock lk(m_);
  std::optional<uint64_t> best;
  for (auto& up : threads_) {
    SimThread* t = up.get();
    if (t->state != SimThread::State::Blocked) continue;
    auto dl = t->wait.deadlineFn ? t->wait.deadlineFn() : t->wait.deadline;
    if (dl && (!best || *dl < *best)) best = dl;
  }
  for (auto& a : alarms_)
    if (!best || a.at < *best) best = a.at;
  if (best && *best < now_) best = now_;
  return best;
}

bool Scheduler::advanceOne() {
  auto nd = nextDeadline();
  if (!nd) return false;
  std::vector<std::function<void()>> due;
  {
    std::unique_lock lk(m_);
    if (*nd > now_) now_ = *nd;
    std::stable_sort(alarms_.begin(), alarms_.end(), [](const Alarm& a, const Alarm& b) { return a.at < b.at; });
    while (!alarms_.empty() && alarms_.front().at <= now_) {
      due.push_back(std::move(alarms_.front().fn));
      alarms_.erase(alarms_.begin());
    }
  }
  // Alarms first (the driver holds the baton), so that what they set is seen by a
  // wait that times out at the same moment.
  for (auto& f : due) f();
  {
    std::unique_lock lk(m_);
    wakeDueLocked();
  }
  settle();
  return true;
}

void Scheduler::advanceTo(uint64_t t) {
  settle();
  for (;;) {
    auto nd = nextDeadline();
    if (!nd || *nd > t) break;
    advanceOne();
  }
  std::unique_lock lk(m_);
  if (t > now_) now_ = t;
}

void Scheduler::runFor(uint64_t ms) { advanceTo(now_ + ms); }

bool Scheduler::runUntil(const std::function<bool()>& pred, uint64_t limitMs) {
  settle();
  uint64_t end = now_ + limitMs;
  while (!pred()) {
    auto nd = nextDeadline();
    if (!nd) return false;
    if (*nd > end) {
      std::unique_lock lk(m_);
      now_ = std::max(now_, end);
      return false;
    }
    advanceOne();
  }
  return true;
}

uint64_t Scheduler::addAlarm(uint64_t at, std::function<void()> fn) {
  std::unique_lock lk(m_);
  uint64_t id = nextAlarm_++;
  alarms_.push_back({id, at, std::move(fn)});
  return id;
}

void Scheduler::cancelAlarm(uint64_t id) {
  std::unique_lock lk(m_);
  std::erase_if(alarms_, [&](const Alarm& a) { return a.id == id; });
}

std::vector<SimThread*> Scheduler::threads() const {
  std::unique_lock lk(m_);
  std::vector<SimThread*> v;
  for (auto& t : threads_) v.push_back(t.get());
  return v;
}

std::vector<std::string> Scheduler::waitReport() const {
  std::unique_lock lk(m_);
  std::vector<std::string> out;
  for (auto& up : threads_) {
    const SimThread* t = up.get();
    if (t->state == SimThread::State::Finished) continue;
    std::string who = (t->proc ? t->proc->nameUtf8() : std::string("?")) + " thread " + std::to_string(t->tid);
    if (!t->name.empty()) who += " (" + t->name + ")";
    if (t->state == SimThread::State::Blocked) {
      auto dl = t->wait.deadlineFn ? t->wait.deadlineFn() : t->wait.deadline;
      std::string what = !t->wait.what.empty() ? t->wait.what : t->wait.describe ? t->wait.describe() : "";
      std::string w = who + ": waits on " + (what.empty() ? std::string("?") : what);
      if (dl) w += " until " + std::to_string(*dl) + " ms";
      out.push_back(w);
    } else {
      out.push_back(who + ": ready");
    }
  }
  return out;
}

bool Scheduler::allFinished() const { return liveThreads() == 0; }

size_t Scheduler::liveThreads() const {
  std::unique_lock lk(m_);
  size_t n = 0;
  for (auto& t : threads_)
    if (t->state != SimThread::State::Finished) ++n;
  return n;
}

void Scheduler::joinFinished() {
  std::unique_lock lk(m_);
  if (!tlsCurrent) freeEndedLocked();
}

void Scheduler::joinAll() {
  // Threads that never finished (a device dropped mid-run) lose their stacks unwound.
  std::unique_lock lk(m_);
  if (tlsCurrent) return;
  freeEndedLocked();
  for (auto& t : threads_) t->fiber.reset();
}

}  // namespace sim
