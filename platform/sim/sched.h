// Virtual-time scheduler. Only one simulated thread runs at a time: it holds the
// baton. A blocking platform call hands the baton to the next ready thread; when
// none is ready the device is settled and the driver (a test, or devemu's front
// end) holds it, acts as the operator, and moves the clock to the next deadline.
// One thread at a time makes every run reproducible and lets the simulator's
// state go without locks of its own. Simulated threads are fibers (fiber.h) on the
// driver's host thread, so a handoff never waits on the host kernel.
// With auto-advance on, the thread that would leave the device idle moves the
// clock on itself, as the driver would, so that a thread sleeping or waiting for
// its timer again and again never goes back to the driver.
#pragma once
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <typeindex>
#include <vector>

#include "platform/sim/fiber.h"
#include "platform/sim/program_faults.h"

namespace sim {

class Device;
struct Process;
struct ThreadUi;

// Thrown into a simulated thread whose process is ending; unwinds it.
struct ThreadKilled {};

enum class WaitOutcome { Completed, TimedOut };

struct WaitSpec {
  std::string what;                 // for the settle report: what the thread waits on
  std::function<bool()> ready;      // checked under the scheduler; consumes what it takes
  std::optional<uint64_t> deadline; // device ms
  std::function<std::optional<uint64_t>()> deadlineFn;  // for deadlines that move (timers)
  // Names the wait when what is empty, when a report asks: for waits made so
  // often that naming each one would cost more than the wait.
  std::function<std::string()> describe;
};

struct SimThread {
  uint32_t tid = 0;
  Process* proc = nullptr;
  Device* dev = nullptr;
  std::string name;
  int priority = 3;
  std::function<uint32_t()> body;
  std::unique_ptr<Fiber> fiber;

  enum class State { Ready, Running, Blocked, Finished } state = State::Ready;
  bool killed = false;    // process ending: unwind at the next platform call
  bool finishing = false; // running its last clean-up; not killed again
  WaitSpec wait;
  WaitOutcome outcome = WaitOutcome::Completed;
  uint32_t exitCode = 0x103;
  uint32_t lastError = 0;
  uint64_t blockedSince = 0;
  FaultLanding* landing = nullptr;  // where a fault of its program's code returns to

  std::shared_ptr<ThreadUi> ui;  // message queue and windows: owned by the window system

  // What a program keeps in thread-local variables, destroyed when the thread ends.
  struct Slot { std::type_index key; void* obj; void (*destroy)(void*); };
  std::vector<Slot> locals;
  // The program image the thread's code is in: released after its thread-local state,
  // whose clean-up may be that code.
  std::shared_ptr<void> image;
};

class Scheduler {
 public:
  explicit Scheduler(Device& dev) : dev_(dev) {}
  ~Scheduler();

  uint64_t now() const { return now_; }
  void setNow(uint64_t t);

  // From a simulated thread holding the baton.
  WaitOutcome block(WaitSpec spec);
  void checkKilled();
  // Moves blocked threads whose wait is now satisfied to the ready queue.
  void poke();

  // Creates a thread that counts as ready at once; runs when handed the baton.
  // Null when the host cannot make another thread.
  SimThread* spawn(Process* proc, std::string name, std::function<uint32_t()> body);
  void kill(SimThread* t);

  // From the driver (the host thread outside the device).
  void settle();  // run until every thread is blocked; the clock stays
  std::optional<uint64_t> nextDeadline();
  void advanceTo(uint64_t t);  // moves the clock, waking what falls due at each deadline on the way
  bool advanceOne();           // jump to the next deadline; false when there is none
  // Runs device time forward by ms, settling at every deadline.
  void runFor(uint64_t ms);
  // Settles, then advances deadline by deadline until pred holds or limitMs of device time passed.
  bool runUntil(const std::function<bool()>& pred, uint64_t limitMs);

  // Alarms fire on the driver side when the clock reaches them (notifications, drivers).
  uint64_t addAlarm(uint64_t at, std::function<void()> fn);
  void cancelAlarm(uint64_t id);

  std::vector<SimThread*> threads() const;
  std::vector<std::string> waitReport() const;
  bool allFinished() const;
  size_t liveThreads() const;
  void joinFinished();
  void joinAll();

  // Host milliseconds a thread may hold the baton, or threads may keep running
  // while device time stands still, before the watchdog names them.
  // The watcher (started by the device's first settle) reads it: set under the lock.
  void setWatchdogMs(uint64_t ms);
  // A thread that runs outside the platform holds the driver's host thread, so a
  // watcher of its own names it: onWedged(message) is called on the watcher's host
  // thread while that thread still runs, and must not return (it ends the host
  // process). Unset, the message goes to standard error and the process ends.
  void setOnWedged(std::function<void(const std::string&)> fn);
  // Lets the last thread to wait move the clock to the next deadline of a thread
  // itself, instead of handing the turn to the driver and back (two host thread
  // switches an event). `may(t)` is asked first, by that thread and outside the
  // lock, for each move to device time t: it must say no wherever the driver
  // would act at t. Alarms are always left to the driver. Null turns it off.
  void setAutoAdvance(std::function<bool(uint64_t)> may);
  // Faults: the host refuses the next `n` thread creations.
  void failThreadCreation(int n) { failSpawns_ = n; }

  std::mutex& mutex() { return m_; }
  bool inDevice() const;  // called from a simulated thread
  SimThread* running() const { return running_; }

 private:
  void scanLocked();
  // With lk (a simulated thread's own lock), may move the clock when nothing is ready.
  void dispatchLocked(std::unique_lock<std::mutex>* lk = nullptr);
  bool autoAdvanceLocked(std::unique_lock<std::mutex>& lk);
  // Hands the host thread from the running context (self, or the driver when null)
  // to the baton holder, or to the driver when none. Returns when self runs again;
  // never when self is ending (its fiber already handed over to ended_).
  void switchLocked(std::unique_lock<std::mutex>& lk, SimThread* self, Fiber* ending = nullptr);
  static void fiberEntry(void* thread);
  void threadMain(SimThread* t);
  void freeEndedLocked();
  void watch();
  void wakeLocked(SimThread* t, WaitOutcome o);
  void wakeDueLocked();

  Device& dev_;
  mutable std::mutex m_;
  uint64_t now_ = 0;
  uint32_t nextTid_ = 0x100;
  std::vector<std::unique_ptr<SimThread>> threads_;
  std::deque<SimThread*> ready_;
  SimThread* running_ = nullptr;
  uint64_t switches_ = 0;
  std::vector<SimThread*> ranInWindow_;  // handed the baton since the watchdog last looked
  std::vector<std::unique_ptr<Fiber>> ended_;  // stacks of finished threads, freed off them
  Fiber driver_;                         // the host thread's own context while a thread runs
  bool inDevice_ = false;                // the host thread is on a simulated thread's stack
  bool stalled_ = false;                 // back at the driver because time stood still
  uint64_t stallNow_ = 0;
  bool stallClockStale_ = false;  // time moved since stallSince_ was read
  std::chrono::steady_clock::time_point stallSince_;
  std::thread watcher_;
  std::condition_variable watcherCv_;
  bool stopWatcher_ = false;
  std::function<void(const std::string&)> onWedged_;
  int failSpawns_ = 0;
  struct Alarm { uint64_t id; uint64_t at; std::function<void()> fn; };
  std::vector<Alarm> alarms_;
  uint64_t nextAlarm_ = 1;
  uint64_t watchdogMs_ = 20000;
  std::function<bool(uint64_t)> autoAdvance_;
};

// The simulated thread the calling host thread is, or null.
SimThread* currentThread();
void setCurrentThread(SimThread* t);

}  // namespace sim
