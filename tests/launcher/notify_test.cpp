// The device's notifications (named events at a time, on clock and zone
// changes) and the clean reboot the launcher asks for before an update reboot.
#include "notify.h"
#include "pkfuncs.h"
#include "launcher_fixture.h"
#include "platform/sim/notify.h"
#include "platform/sim/registry.h"
#include "platform/sim/timeconv.h"

namespace lt {
namespace {

// The named-event path the notification calls are given; Waiter opens an event of the same name,
// "Probe".
const char16_t* kPath = u"\\\\.\\Notifications\\NamedEvents\\Probe";

// A SYSTEMTIME as ticks: dividing a difference by 10000 gives milliseconds, as done below.
int64_t Ticks(const SYSTEMTIME& st) {
  int64_t t = 0;
  sim::systemTimeToTicks(st, t);
  return t;
}

// A process that waits on the named event "Probe" and notes when it was set.
struct Waiter {
  // Device times, in ms, at each wake. The event is auto-reset (the second argument is FALSE), so
  // each set wakes the loop once.
  std::vector<uint64_t> woken;
  sim::Process* start(sim::Device& d) {
    return d.spawnProcess("waiter.exe", [this] {
      HANDLE e = CreateEventW(nullptr, FALSE, FALSE, u"Probe");
      for (;;) {
        WaitForSingleObject(e, INFINITE);
        woken.push_back(sim::dev().now());
      }
      return 0u;
    });
  }
};

TEST(Notifications, AtTimeSetsTheEventJustAfterTheLocalTimeMonthsAhead) {
  TestImage img;
  img.toml("[clock]\nstart = 2024-01-01T00:00:00\n");
  auto d = img.boot();
  Waiter w;
  w.start(*d);
  d->sched().settle();
  // 31 March 2024 at 02:00 local time, about three months after the clock's start.
  SYSTEMTIME at{2024, 3, 0, 31, 2, 0, 0, 0};
  testimg::runOnDevice(*d, [&] { return static_cast<uint32_t>(CeRunAppAtTime(kPath, &at)); });
  // The limit of 100 days of device time covers the three months.
  d->sched().runUntil([&] { return !w.woken.empty(); }, 100ull * 24 * 3600 * 1000);
  ASSERT_EQ(w.woken.size(), 1u);
  uint64_t due = static_cast<uint64_t>((Ticks(at) - Ticks(SYSTEMTIME{2024, 1, 1, 1, 0, 0, 0, 0})) / 10000);
  // The event is set 1 ms after the due time in ms since boot; the same +1 appears in the tests
  // below.
  EXPECT_EQ(w.woken[0], due + 1);
  // Once only.
  d->sched().runFor(3600 * 1000);
  EXPECT_EQ(w.woken.size(), 1u);
}

TEST(Notifications, ClearedAndReplacedTimes) {
  struct Case {
    const char* name;
    std::function<void()> calls;
    size_t wakes;
  };
  // 00:10 and 00:20 on the start day. They are static so that the capture-free lambdas below can
  // use them.
  static SYSTEMTIME first{2024, 1, 0, 1, 0, 10, 0, 0}, second{2024, 1, 0, 1, 0, 20, 0, 0};
  const Case cases[] = {
      {"cleared", [] { CeRunAppAtTime(kPath, &first), CeRunAppAtTime(kPath, nullptr); }, 0},
      {"replaced", [] { CeRunAppAtTime(kPath, &first), CeRunAppAtTime(kPath, &second); }, 1},
      {"already passed", [] {
         // An hour before the clock's start: a time already past is still delivered once within
         // the hour.
         SYSTEMTIME past{2023, 12, 0, 31, 23, 0, 0, 0};
         CeRunAppAtTime(kPath, &past);
       }, 1},
  };
  for (const Case& c : cases) {
    TestImage img;
    img.toml("[clock]\nstart = 2024-01-01T00:00:00\n");
    auto d = img.boot();
    Waiter w;
    w.start(*d);
    d->sched().settle();
    testimg::runOnDevice(*d, [&] {
      c.calls();
      return 0u;
    });
    d->sched().runFor(3600 * 1000);
    EXPECT_EQ(w.woken.size(), c.wakes) << c.name;
    if (std::string(c.name) == "replaced") {
      // Only the second time fires, at 20 minutes plus 1 ms; the first registration is gone.
      EXPECT_EQ(w.woken.at(0), 20u * 60 * 1000 + 1);
    }
  }
}

// A clock set forward past a registered time delivers it at once; set back, later.
TEST(Notifications, SettingTheClockMovesTheAlarm) {
  TestImage img;
  img.toml("[clock]\nstart = 2024-01-01T00:00:00\n");
  auto d = img.boot();
  Waiter w;
  w.start(*d);
  d->sched().settle();
  // Registered for 1 June 00:00, then the clock is set to one minute before it, so the alarm is
  // due after 60 s of device time and wakes at 60001 ms.
  static SYSTEMTIME at{2024, 6, 0, 1, 0, 0, 0, 0};
  testimg::runOnDevice(*d, [&] {
    CeRunAppAtTime(kPath, &at);
    SYSTEMTIME later{2024, 5, 0, 31, 23, 59, 0, 0};
    SetLocalTime(&later);
    return 0u;
  });
  d->sched().runFor(2 * 60 * 1000);
  ASSERT_EQ(w.woken.size(), 1u);
  EXPECT_EQ(w.woken[0], 60u * 1000 + 1);
}

TEST(Notifications, EventsOnClockAndZoneChangesUntilCleared) {
  struct Case {
    LONG event;
    std::function<void()> change;
  };
  auto setClock = [] {
    SYSTEMTIME st{2024, 2, 0, 1, 12, 0, 0, 0};
    SetLocalTime(&st);
  };
  auto setZone = [] {
    TIME_ZONE_INFORMATION tz{};
    tz.Bias = 300;
    SetTimeZoneInformation(&tz);
  };
  // The same steps run for the clock-change and the zone-change events, each on a fresh device.
  for (const Case& c : {Case{NOTIFICATION_EVENT_TIME_CHANGE, setClock}, Case{NOTIFICATION_EVENT_TZ_CHANGE, setZone}}) {
    TestImage img;
    auto d = img.boot();
    Waiter w;
    w.start(*d);
    d->sched().settle();
    testimg::runOnDevice(*d, [&] {
      CeRunAppAtEvent(kPath, c.event);
      c.change();
      return 0u;
    });
    EXPECT_EQ(w.woken.size(), 1u) << c.event;
    // The other change does not wake it; after clearing, neither does this one.
    testimg::runOnDevice(*d, [&] {
      (c.event == NOTIFICATION_EVENT_TZ_CHANGE ? setClock : setZone)();
      CeRunAppAtEvent(kPath, NOTIFICATION_EVENT_NONE);
      c.change();
      return 0u;
    });
    EXPECT_EQ(w.woken.size(), 1u) << c.event;
  }
}

// After a clean reboot the device starts from the registry built into it.
TEST(CleanReboot, TheNextBootStartsFromTheDefaultRegistry) {
  // Each pass uses a fresh image: the first boot changes the value from 1 to 2, and the second
  // boot reads it back.
  for (bool clean : {false, true}) {
    LauncherImage li("", "[HKEY_LOCAL_MACHINE\\Software\\Probe]\n\"Value\"=dword:00000001\n\n");
    {
      // Scoped so the first device is destroyed before the same image is booted again.
      auto d = li.img.boot();
      testimg::runOnDevice(*d, [&] {
        HKEY k = nullptr;
        RegOpenKeyExW(HKEY_LOCAL_MACHINE, u"Software\\Probe", 0, 0, &k);
        DWORD v = 2;
        RegSetValueExW(k, u"Value", 0, REG_DWORD, reinterpret_cast<const BYTE*>(&v), sizeof v);
        RegCloseKey(k);
        if (clean) SetCleanRebootFlag();
        return 0u;
      });
    }
    auto d = li.img.boot();
    DWORD v = 0;
    testimg::runOnDevice(*d, [&] {
      HKEY k = nullptr;
      RegOpenKeyExW(HKEY_LOCAL_MACHINE, u"Software\\Probe", 0, 0, &k);
      DWORD size = sizeof v;
      RegQueryValueExW(k, u"Value", nullptr, nullptr, reinterpret_cast<BYTE*>(&v), &size);
      RegCloseKey(k);
      return 0u;
    });
    // Without the flag the written 2 survives; with it, the next boot has the image's 1.
    EXPECT_EQ(v, clean ? 1u : 2u) << (clean ? "clean" : "plain");
  }
}

}  // namespace
}  // namespace lt
