#include "platform/sim/sched.h"

#include <algorithm>
#include <chrono>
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

Scheduler::~Scheduler() { joinAll(); }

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
    self->cv.wait(lk, [&] { return running_ == self; });
    if (mustUnwind(self)) throw ThreadKilled{};
    return spec.ready && spec.ready() ? WaitOutcome::Completed : WaitOutcome::TimedOut;
  }
  self->wait = std::move(spec);
  self->state = SimThread::State::Blocked;
  self->blockedSince = now_;
  dispatchLocked(&lk);
  self->cv.wait(lk, [&] { return running_ == self; });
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
  if (!ready_.empty()) {
    running_ = ready_.front();
    ready_.pop_front();
    running_->state = SimThread::State::Running;
    ++switches_;
    if (std::find(ranInWindow_.begin(), ranInWindow_.end(), running_) == ranInWindow_.end())
      ranInWindow_.push_back(running_);
    running_->cv.notify_one();
  } else {
    running_ = nullptr;
    idleCv_.notify_all();
  }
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
  joinEndedLocked();
  try {
    if (failSpawns_ > 0) {
      --failSpawns_;
      throw std::system_error(std::make_error_code(std::errc::resource_unavailable_try_again));
    }
    raw->host = std::thread([this, raw] {
      setCurrentThread(raw);
      threadStart(raw);
    });
  } catch (const std::system_error&) {
    // No host thread: no record either, so nothing can hand it the baton.
    return nullptr;
  }
  ready_.push_back(raw);
  threads_.push_back(std::move(t));
  return raw;
}

void Scheduler::joinEndedLocked() {
  // An ended thread only leaves its host function after threadExit, which needs no lock.
  for (auto& h : ended_)
    if (h.joinable()) h.join();
  ended_.clear();
}

void Scheduler::threadStart(SimThread* t) {
  {
    std::unique_lock lk(m_);
    t->cv.wait(lk, [&] { return running_ == t; });
  }
  uint32_t code = 0;
  if (!t->killed) {
    try {
      code = t->body();
    } catch (const ThreadKilled&) {
      code = 0;
    } catch (const std::exception& e) {
      dev_.problem("thread " + std::to_string(t->tid) + " (" + t->name + ") ended by an exception: " + e.what());
      code = 0xC0000005u;
    }
  }
  if (t->exitCode == 0x103) t->exitCode = code;
  t->finishing = true;
  try {
    dev_.threadEnded(t);
  } catch (const std::exception& e) {
    dev_.problem(std::string("clean-up of a thread failed: ") + e.what());
  }
  threadExit(t);
}

void Scheduler::threadExit(SimThread* t) {
  std::unique_lock lk(m_);
  t->state = SimThread::State::Finished;
  t->body = nullptr;
  // Joined by the next spawn, so that a device may create threads without end.
  ended_.push_back(std::move(t->host));
  dispatchLocked(&lk);
}

void Scheduler::kill(SimThread* t) {
  // Called by the baton holder; the target is not running.
  std::unique_lock lk(m_);
  if (t->state == SimThread::State::Finished || t->finishing) return;
  t->killed = true;
  if (t->state == SimThread::State::Blocked) wakeLocked(t, WaitOutcome::Completed);
}

void Scheduler::settle() {
  std::unique_lock lk(m_);
  if (running_ == nullptr) {
    scanLocked();
    if (ready_.empty()) return;
    dispatchLocked();
  }
  uint64_t seen = switches_, seenNow = now_;
  ranInWindow_.clear();
  auto limit = std::chrono::milliseconds(watchdogMs_);
  auto who = [](const SimThread* t) {
    return "thread " + std::to_string(t->tid) + " (" + t->name + ") of " +
           (t->proc ? t->proc->nameUtf8() : std::string("?"));
  };
  while (!(running_ == nullptr && ready_.empty())) {
    if (!idleCv_.wait_for(lk, limit, [&] { return running_ == nullptr && ready_.empty(); })) {
      if (now_ != seenNow) {
        // The threads moved the clock on themselves: they are not stuck.
        seen = switches_;
        seenNow = now_;
        ranInWindow_.clear();
        continue;
      }
      if (switches_ == seen && running_)
        throw std::runtime_error("watchdog: " + who(running_) + " has run outside the platform for " +
                                 std::to_string(watchdogMs_) + " ms of host time (a busy loop?)");
      // Device time only moves once every thread waits: threads that keep handing
      // the turn to each other hold it still for ever.
      std::string names;
      for (const SimThread* t : ranInWindow_) names += (names.empty() ? "" : ", ") + who(t);
      throw std::runtime_error("watchdog: device time stood still at " + std::to_string(now_) + " ms for " +
                               std::to_string(watchdogMs_) + " ms of host time while " + names +
                               " kept running (waking each other without ever waiting for time to pass?)");
    }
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
      std::string w = who + ": waits on " + (t->wait.what.empty() ? std::string("?") : t->wait.what);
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
  std::vector<std::thread*> toJoin;
  {
    std::unique_lock lk(m_);
    joinEndedLocked();
    for (auto& t : threads_)
      if (t->state == SimThread::State::Finished && t->host.joinable()) toJoin.push_back(&t->host);
  }
  for (auto* h : toJoin) h->join();
}

void Scheduler::joinAll() {
  // Taken under the lock: a thread that ends meanwhile moves its own handle.
  std::vector<std::thread> hosts;
  {
    std::unique_lock lk(m_);
    for (auto& h : ended_) hosts.push_back(std::move(h));
    ended_.clear();
    for (auto& t : threads_)
      if (t->host.joinable()) hosts.push_back(std::move(t->host));
  }
  for (auto& h : hosts)
    if (h.joinable()) h.join();
}

}  // namespace sim
