// The scheduler and kernel objects: virtual time, waits, wakes, deadlocks.
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <fstream>

#include "platform/sim/device.h"
#include "procstate.h"
#include "windows.h"

namespace {

// Every test boots its own Device from this config; only the directory under the host's temp path
// is set, and every other field keeps ImageConfig's defaults.
sim::ImageConfig bareImage() {
  sim::ImageConfig c;
  c.dir = std::filesystem::temp_directory_path() / "devemu-bare";
  return c;
}

// Twenty Sleep(50) calls add up to 1000 ms of GetTickCount difference, while the under-500 ms host
// bound shows that Sleep moves virtual time on instead of blocking the host for as long.
TEST(Scheduler, TwentySleepsTakeOneSecondOfDeviceTimeAndLittleHostTime) {
  sim::Device d(bareImage());
  DWORD t0 = 0, t1 = 0;
  d.spawnProcess("sleeper.exe", [&] {
    t0 = GetTickCount();
    for (int i = 0; i < 20; ++i) Sleep(50);
    t1 = GetTickCount();
    return 0u;
  });
  auto host0 = std::chrono::steady_clock::now();
  // 5000 ms of device time is well past the 1000 ms the sleeper needs, so it has finished and set
  // t1 before runFor returns.
  d.sched().runFor(5000);
  auto host = std::chrono::steady_clock::now() - host0;
  EXPECT_EQ(t1 - t0, 1000u);
  EXPECT_LT(host, std::chrono::milliseconds(500));
}

// Thread h2 gives up after 50 ms. Thread h1 waits up to 300 ms, but the manual-reset event is set
// at 100 ms and wakes it with index 1. The auto-reset event ev[0] is never set.
TEST(Scheduler, WaitAnyWithTimeoutsOnSeveralThreads) {
  sim::Device d(bareImage());
  std::vector<std::pair<DWORD, DWORD>> seen;  // (result, tick)
  HANDLE ev[2] = {};
  d.spawnProcess("waits.exe", [&] {
    ev[0] = CreateEventW(nullptr, FALSE, FALSE, u"A");
    ev[1] = CreateEventW(nullptr, TRUE, FALSE, nullptr);
    HANDLE h1 = CreateThread(nullptr, 0, [](LPVOID p) -> DWORD {
      auto* e = static_cast<HANDLE*>(p);
      return WaitForMultipleObjects(2, e, FALSE, 300);
    }, ev, 0, nullptr);
    HANDLE h2 = CreateThread(nullptr, 0, [](LPVOID p) -> DWORD {
      auto* e = static_cast<HANDLE*>(p);
      return WaitForMultipleObjects(2, e, FALSE, 50);
    }, ev, 0, nullptr);
    Sleep(100);
    SetEvent(ev[1]);
    DWORD c1 = 0, c2 = 0;
    // h1 ends at 100 ms, so this wait returns at tick 100; h2 ended at 50 ms, so the next wait
    // returns at once.
    seen.push_back({WaitForSingleObject(h1, INFINITE), GetTickCount()});
    seen.push_back({WaitForSingleObject(h2, INFINITE), GetTickCount()});
    GetExitCodeThread(h1, &c1);
    GetExitCodeThread(h2, &c2);
    seen.push_back({c1, 0});
    seen.push_back({c2, 0});
    // The auto-reset event was never set, so a zero-timeout poll gives WAIT_TIMEOUT.
    seen.push_back({WaitForSingleObject(ev[0], 0), 0});
    // This handle value was never handed out, so the wait fails and the last error is
    // ERROR_INVALID_HANDLE.
    seen.push_back({WaitForSingleObject(reinterpret_cast<HANDLE>(0x7777), 0), GetLastError()});
    return 0u;
  });
  d.sched().runFor(1000);
  ASSERT_EQ(seen.size(), 6u);
  EXPECT_EQ(seen[0], std::make_pair(WAIT_OBJECT_0, 100u));
  EXPECT_EQ(seen[2].first, WAIT_OBJECT_0 + 1);  // woken by the manual event at 100 ms
  EXPECT_EQ(seen[3].first, WAIT_TIMEOUT);       // timed out at 50 ms
  EXPECT_EQ(seen[4].first, WAIT_TIMEOUT);
  EXPECT_EQ(seen[5], std::make_pair(WAIT_FAILED, static_cast<DWORD>(ERROR_INVALID_HANDLE)));
}

// Three threads wait on one auto-reset event that is set twice, so exactly two are released; the
// third is still blocked when the process returns.
TEST(Scheduler, AutoResetEventReleasesOneWaiterPerSet) {
  sim::Device d(bareImage());
  // The thread procedures are capture-free lambdas passed as function pointers, so the count is a
  // static that is reset here for each run.
  static int woken;
  woken = 0;
  d.spawnProcess("auto.exe", [&] {
    HANDLE e = CreateEventW(nullptr, FALSE, FALSE, u"Once");
    for (int i = 0; i < 3; ++i)
      CloseHandle(CreateThread(nullptr, 0, [](LPVOID p) -> DWORD {
        if (WaitForSingleObject(static_cast<HANDLE>(p), INFINITE) == WAIT_OBJECT_0) ++woken;
        return 0;
      }, e, 0, nullptr));
    // The 10 ms sleep lets all three threads reach their wait before the first SetEvent.
    Sleep(10);
    SetEvent(e);  // one waiter takes it and the event resets
    Sleep(10);
    SetEvent(e);
    Sleep(10);
    return 0u;
  });
  d.sched().runFor(100);
  EXPECT_EQ(woken, 2);
}

// settle runs until no thread can move. An event that is never set leaves no timer, so
// nextDeadline is empty, and waitReport gives one line per blocked thread naming its process and
// what it waits on.
TEST(Scheduler, DeadlockIsReportedWithWhatEachThreadWaitsOn) {
  sim::Device d(bareImage());
  d.spawnProcess("stuck.exe", [&] {
    HANDLE e = CreateEventW(nullptr, TRUE, FALSE, u"NeverSet");
    WaitForSingleObject(e, INFINITE);
    return 0u;
  });
  d.sched().settle();
  EXPECT_FALSE(d.sched().nextDeadline().has_value());
  auto report = d.sched().waitReport();
  std::erase_if(report, [](const std::string& l) { return l.rfind("nk.exe", 0) == 0; });  // drivers wait too
  ASSERT_EQ(report.size(), 1u);
  EXPECT_NE(report[0].find("stuck.exe"), std::string::npos);
  EXPECT_NE(report[0].find("event \"NeverSet\""), std::string::npos);
}

// main.exe returns 7 while its second thread sleeps forever; ending the process must unwind that
// thread so that Guard's destructor runs and the live-thread count falls back to its starting
// value.
TEST(Scheduler, EndingAProcessUnwindsItsOtherThreads) {
  sim::Device d(bareImage());
  // These are the threads alive before any process is spawned, the baseline the count must return
  // to.
  const size_t drivers = d.sched().liveThreads();
  struct Guard {
    bool* flag;
    ~Guard() { *flag = true; }
  };
  static bool unwound;
  unwound = false;
  sim::Process* p = d.spawnProcess("main.exe", [&] {
    CloseHandle(CreateThread(nullptr, 0, [](LPVOID) -> DWORD {
      Guard g{&unwound};
      Sleep(INFINITE);
      return 0;
    }, nullptr, 0, nullptr));
    Sleep(10);
    return 7u;
  });
  d.sched().runFor(100);
  EXPECT_TRUE(p->exited);
  EXPECT_EQ(p->exitCode, 7u);
  EXPECT_TRUE(unwound);
  EXPECT_EQ(d.sched().liveThreads(), drivers);
}

}  // namespace

namespace {

// The wait's 100 ms timeout and the alarm's SetEvent fall on the same millisecond; the wait must
// report the set (WAIT_OBJECT_0), not a timeout.
TEST(Scheduler, WakeFallingDueWithTheTimeoutIsNotLost) {
  sim::Device d(bareImage());
  std::shared_ptr<sim::Event> ev;
  DWORD result = 0;
  d.spawnProcess("racer.exe", [&] {
    HANDLE h = CreateEventW(nullptr, FALSE, FALSE, u"Race");
    result = WaitForSingleObject(h, 100);
    return 0u;
  });
  // settle first, so the racer has created the named event and is inside its wait before the test
  // looks the event up.
  d.sched().settle();
  ev = d.namedEvent(u"Race");
  ASSERT_TRUE(ev);
  // The operator sets the event at the very millisecond the wait times out.
  d.sched().addAlarm(100, [&] { d.setEvent(*ev); });
  d.sched().runFor(200);
  EXPECT_EQ(result, WAIT_OBJECT_0);
}

// Boot 31 ms before the 32-bit tick wraps: 0xFFFFFFFF - 30 plus 50 is 2^32 + 19, which reads back
// as 19.
TEST(Scheduler, TickCountStartsAtTheImageValueAndWraps) {
  auto cfg = bareImage();
  cfg.bootTick = 0xFFFFFFFFu - 30;
  sim::Device d(cfg);
  DWORD before = 0, after = 0;
  d.spawnProcess("ticks.exe", [&] {
    before = GetTickCount();
    Sleep(50);
    after = GetTickCount();
    return 0u;
  });
  d.sched().runFor(100);
  EXPECT_EQ(before, 0xFFFFFFFFu - 30);
  EXPECT_EQ(after, 19u);
  EXPECT_EQ(after - before, 50u);  // unsigned arithmetic survives the wrap
}

// Two separate devices run the same script, and their trace dumps must match byte for byte; any
// dependence on host timing would show up as a difference.
TEST(Scheduler, SameScriptGivesTheSameTrace) {
  auto run = [] {
    sim::Device d(bareImage());
    d.spawnProcess("a.exe", [] {
      HANDLE e = CreateEventW(nullptr, FALSE, FALSE, u"Ping");
      CloseHandle(CreateThread(nullptr, 0, [](LPVOID p) -> DWORD {
        for (int i = 0; i < 5; ++i) {
          WaitForSingleObject(static_cast<HANDLE>(p), INFINITE);
          Sleep(7);
        }
        return 0;
      }, e, 0, nullptr));
      for (int i = 0; i < 5; ++i) {
        Sleep(10);
        SetEvent(e);
      }
      Sleep(100);
      return 0u;
    });
    d.sched().runFor(1000);
    std::string all;
    for (auto& r : d.trace().records()) all += r.dump() + "\n";
    return all;
  };
  EXPECT_EQ(run(), run());
}

// Two threads waking each other for ever never let device time move: the watchdog
// ends the settle naming both, instead of the run never ending.
TEST(Scheduler, ThreadsThatNeverLetTimeMoveAreNamedByTheWatchdog) {
  // stop is an atomic static because both threads read it and the capture-free thread procedure
  // cannot capture it.
  sim::Device d(bareImage());
  static std::atomic<bool> stop;
  stop = false;
  d.spawnProcess("pingpong.exe", [] {
    HANDLE ping = CreateEventW(nullptr, FALSE, FALSE, u"Ping");
    HANDLE pong = CreateEventW(nullptr, FALSE, FALSE, u"Pong");
    CloseHandle(CreateThread(nullptr, 0, [](LPVOID) -> DWORD {
      // Creating an event under a name already in use gives the second thread the main thread's
      // Ping and Pong events, since it cannot capture the handles.
      HANDLE ping = CreateEventW(nullptr, FALSE, FALSE, u"Ping");
      HANDLE pong = CreateEventW(nullptr, FALSE, FALSE, u"Pong");
      while (!stop) {
        WaitForSingleObject(ping, INFINITE);
        SetEvent(pong);
      }
      return 0;
    }, nullptr, 0, nullptr));
    while (!stop) {
      SetEvent(ping);
      WaitForSingleObject(pong, INFINITE);
    }
    // One last Ping wakes the other thread from its wait so that it sees stop and ends.
    SetEvent(ping);
    return 0u;
  });
  // With the watchdog set, settle throws a runtime_error naming the stuck threads instead of
  // spinning for ever.
  d.sched().setWatchdogMs(200);
  try {
    d.sched().settle();
    ADD_FAILURE() << "settled";
  } catch (const std::runtime_error& e) {
    std::string msg = e.what();
    EXPECT_NE(msg.find("device time stood still at 0 ms"), std::string::npos) << msg;
    // The main thread is named "(main)" and the created thread shows empty parentheses, each
    // followed by its process name.
    EXPECT_NE(msg.find("(main) of pingpong.exe"), std::string::npos) << msg;
    EXPECT_NE(msg.find(" () of pingpong.exe"), std::string::npos) << msg;
  }
  // After stop is raised, a second settle lets both threads run to their end.
  stop = true;
  d.sched().settle();
}

// Each ended thread is joined as it ends, so a device may create threads without
// end; a thread the host cannot make fails CreateThread and nothing else.
TEST(Scheduler, EndedThreadsAreFreedAndAThreadTheHostRefusesFailsCleanly) {
  // Counts the lines of /proc/self/maps, one per memory mapping of the host process, so leaked
  // thread stacks show up as growth.
  auto mappings = [] {
    std::ifstream maps("/proc/self/maps");
    return std::count(std::istreambuf_iterator<char>(maps), std::istreambuf_iterator<char>(), '\n');
  };
  sim::Device d(bareImage());
  const size_t drivers = d.sched().liveThreads();
  static int ran;
  ran = 0;
  DWORD refused = 0, error = 0;
  long before = mappings();
  d.spawnProcess("many.exe", [&] {
    // Each of the 300 threads is waited on and closed before the next is created, so at most one
    // is ever alive.
    for (int i = 0; i < 300; ++i) {
      HANDLE h = CreateThread(nullptr, 0, [](LPVOID) -> DWORD { return ++ran, 0; }, nullptr, 0, nullptr);
      WaitForSingleObject(h, INFINITE);
      CloseHandle(h);
    }
    // Only the next creation is made to fail: it returns null with ERROR_NOT_ENOUGH_MEMORY, and
    // the creation after it succeeds, so ran ends at 300 + 1 = 301.
    d.sched().failThreadCreation(1);
    HANDLE h = CreateThread(nullptr, 0, [](LPVOID) -> DWORD { return ++ran, 0; }, nullptr, 0, nullptr);
    refused = h == nullptr;
    error = GetLastError();
    h = CreateThread(nullptr, 0, [](LPVOID) -> DWORD { return ++ran, 0; }, nullptr, 0, nullptr);
    WaitForSingleObject(h, INFINITE);
    CloseHandle(h);
    return 0u;
  });
  d.sched().runFor(100);
  // Each unjoined host thread would keep its stack mapped.
  EXPECT_LT(mappings() - before, 100);
  EXPECT_EQ(ran, 301);
  EXPECT_TRUE(refused);
  EXPECT_EQ(error, static_cast<DWORD>(ERROR_NOT_ENOUGH_MEMORY));
  EXPECT_EQ(d.sched().liveThreads(), drivers);
}

// Sleep(0) and a wait with no timeout hand the turn to a ready thread, as on the device.
TEST(Scheduler, SleepZeroAndZeroTimeoutsLetAReadyThreadRun) {
  sim::Device d(bareImage());
  static bool flag;
  flag = false;
  int sleeps = 0;
  DWORD waited = 0;
  d.spawnProcess("poll.exe", [&] {
    // The created thread is ready but has not run, so one Sleep(0) must hand it the turn; sleeps
    // equal to 1 proves this, and the bound of 100 stops the loop if no hand-over ever happens.
    CloseHandle(CreateThread(nullptr, 0, [](LPVOID) -> DWORD { return flag = true, 0; }, nullptr, 0, nullptr));
    while (!flag && sleeps < 100) {
      Sleep(0);
      ++sleeps;
    }
    HANDLE e = CreateEventW(nullptr, TRUE, FALSE, nullptr);
    CloseHandle(CreateThread(nullptr, 0, [](LPVOID e) -> DWORD { return SetEvent(static_cast<HANDLE>(e)), 0; }, e,
                             0, nullptr));
    // A zero timeout still lets the ready thread run its SetEvent first, so the poll sees the
    // event signalled.
    waited = WaitForSingleObject(e, 0);
    return 0u;
  });
  d.sched().runFor(10);
  EXPECT_EQ(sleeps, 1);
  EXPECT_EQ(waited, WAIT_OBJECT_0);
}

// A thread that moves the clock on itself does what the driver would have done:
// the same wake times and outcomes, the same order of threads, the same trace;
// alarms stay with the driver, and a no from the callback hands the clock back.
TEST(Scheduler, AutoAdvanceKeepsTimesOrderAndTrace) {
  // The same script runs once with the driver moving the clock and once with threads advancing it
  // themselves; the logs, traces and final time must match.
  struct Run {
    std::vector<std::string> seen;
    std::string trace;
    uint64_t asked = 0, now = 0;
  };
  auto run = [](bool autoAdvance) {
    Run r;
    // A static pointer lets the capture-free thread procedures reach this run's log.
    static std::vector<std::string>* log;
    log = &r.seen;
    sim::Device d(bareImage());
    d.spawnProcess("a.exe", [] {
      HANDLE e = CreateEventW(nullptr, FALSE, FALSE, u"Ping");
      CloseHandle(CreateThread(nullptr, 0, [](LPVOID p) -> DWORD {
        for (int i = 0; i < 60; ++i) {
          DWORD w = WaitForSingleObject(static_cast<HANDLE>(p), 13);
          log->push_back("b " + std::to_string(w) + " " + std::to_string(GetTickCount()));
        }
        return 0;
      }, e, 0, nullptr));
      for (int i = 0; i < 80; ++i) {
        // Every third iteration is a Sleep(0) yield rather than a 7 ms sleep, and every fourth one
        // sets the event, so thread b's 13 ms waits end both ways.
        Sleep(i % 3 == 0 ? 0 : 7);
        if (i % 4 == 0) SetEvent(e);
        log->push_back("a " + std::to_string(GetTickCount()));
      }
      return 0u;
    });
    if (autoAdvance)
      d.sched().setAutoAdvance([&r](uint64_t t) {
        ++r.asked;
        // Targets up to 400 ms are accepted; later ones are refused, handing the clock back to the
        // driver for the rest of the run.
        return t <= 400;
      });
    // The alarm at 100 ms must fire at that time in both runs, since alarms stay with the driver.
    d.sched().addAlarm(100, [&r, &d] { r.seen.push_back("alarm " + std::to_string(d.sched().now())); });
    d.sched().runFor(1000);
    for (auto& rec : d.trace().records()) r.trace += rec.dump() + "\n";
    r.now = d.sched().now();
    return r;
  };
  Run plain = run(false), self = run(true);
  EXPECT_EQ(self.seen, plain.seen);
  EXPECT_EQ(self.trace, plain.trace);
  EXPECT_EQ(self.now, plain.now);
  EXPECT_GT(self.asked, 20u);  // the threads did move the clock themselves
  EXPECT_NE(std::find(plain.seen.begin(), plain.seen.end(), "alarm 100"), plain.seen.end());
}

}  // namespace

namespace {
// Simulated threads share one host thread: what C++ keeps per host thread (the
// exceptions being handled, thread_local data) must still be each thread's own.
TEST(Scheduler, EachThreadKeepsItsOwnExceptionsAndThreadState) {
  sim::Device d(bareImage());
  struct Counter {
    int n = 0;
  };
  static std::string firstSaw, secondSaw;
  static int firstCount, secondCount;
  firstSaw = secondSaw = "";
  firstCount = secondCount = -1;
  d.spawnProcess("catch.exe", [] {
    HANDLE turn = CreateEventW(nullptr, FALSE, FALSE, u"Turn");
    HANDLE back = CreateEventW(nullptr, FALSE, FALSE, u"Back");
    // Each thread sets its own Counter (1 here, 2 in the other thread) and later reads it back
    // unchanged despite the switches between them.
    ThreadState<Counter>().n = 1;
    CloseHandle(CreateThread(nullptr, 0, [](LPVOID) -> DWORD {
      HANDLE turn = CreateEventW(nullptr, FALSE, FALSE, u"Turn");
      HANDLE back = CreateEventW(nullptr, FALSE, FALSE, u"Back");
      ThreadState<Counter>().n = 2;
      WaitForSingleObject(turn, INFINITE);
      try {
        throw std::runtime_error("second");
      } catch (const std::exception&) {
        SetEvent(back);
        Sleep(10);  // still handling its exception while the first thread ends its handler
        try {
          std::rethrow_exception(std::current_exception());
        } catch (const std::exception& e) {
          secondSaw = e.what();
        }
      }
      secondCount = ThreadState<Counter>().n;
      return 0;
    }, nullptr, 0, nullptr));
    try {
      throw std::logic_error("first");
    } catch (const std::exception&) {
      // The main thread is still inside its catch while it hands the turn over and blocks, so the
      // second thread throws and catches with the first exception still active.
      SetEvent(turn);
      WaitForSingleObject(back, INFINITE);
      try {
        // After the second thread has run its handler, rethrowing the current exception must still
        // give "first".
        std::rethrow_exception(std::current_exception());
      } catch (const std::exception& e) {
        firstSaw = e.what();
      }
    }
    firstCount = ThreadState<Counter>().n;
    // Keeps the process alive past the second thread's 10 ms sleep so that it records secondSaw
    // and secondCount.
    Sleep(100);
    return 0u;
  });
  d.sched().runFor(1000);
  EXPECT_EQ(firstSaw, "first");
  EXPECT_EQ(secondSaw, "second");
  EXPECT_EQ(firstCount, 1);
  EXPECT_EQ(secondCount, 2);
}
}  // namespace
