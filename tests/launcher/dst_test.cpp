// The daylight-saving service: the calendar, the rules, the state it derives and
// what it does at a transition, on a device whose clock runs in virtual time.
#include <cstdio>
#include <nlohmann/json.hpp>

#include "notify.h"
#include "pkfuncs.h"
#include "launcher_fixture.h"
#include "platform/sim/notify.h"
#include "platform/sim/timeconv.h"

namespace lt {
namespace {

// Central Europe: daylight time from the last Sunday of March 02:00 to the last
// Sunday of October 03:00.
const char* kCetZone = R"(
[timezone]
bias = -60
standard_name = "W. Europe Standard Time"
daylight_name = "W. Europe Daylight Time"
standard_bias = 0
daylight_bias = -60
standard_date = { month = 10, week = 5, day_of_week = 0, hour = 3 }
daylight_date = { month = 3, week = 5, day_of_week = 0, hour = 2 }
)";

const char* kNoDstZone = R"(
[timezone]
bias = -480
standard_name = "China Standard Time"
)";

const char* kAutoDstOn = "[HKEY_LOCAL_MACHINE\\Software\\Microsoft\\Clock]\n\"AutoDST\"=dword:00000001\n\n";
const char* kAutoDstOff = "[HKEY_LOCAL_MACHINE\\Software\\Microsoft\\Clock]\n\"AutoDST\"=dword:00000000\n\n";

std::string Clock(const std::string& start) { return "\n[clock]\nstart = " + start + "\n"; }

std::string Local(sim::Device& d) {
  SYSTEMTIME st{};
  sim::ticksToSystemTime(d.localTicks(), st);
  char buf[32];
  std::snprintf(buf, sizeof buf, "%04u-%02u-%02uT%02u:%02u", st.wYear, st.wMonth, st.wDay, st.wHour, st.wMinute);
  return buf;
}

// ---------------------------------------------------------------- calendar

TEST(DstCalendar, DayOfWeekJulianThenGregorian) {
  struct Case {
    int y, m, d, want;
  };
  const Case cases[] = {
      {2024, 1, 1, 1},    {2024, 12, 31, 2}, {2000, 2, 29, 2},  {1900, 3, 1, 4},  {2100, 3, 1, 1},
      {2400, 12, 31, 0},  {1800, 1, 1, 3},   {1753, 1, 1, 1},   {1752, 10, 1, 0},  // Gregorian
      {1752, 9, 2, 3},    {1, 1, 1, 6},      {1600, 3, 1, 6},   {1700, 3, 1, 5},   // Julian
  };
  TestImage img;
  auto d = img.boot();
  testimg::runOnDevice(*d, [&] {
    for (const Case& c : cases)
      EXPECT_EQ(DayOfWeek(c.y, c.m, c.d), c.want) << c.y << "-" << c.m << "-" << c.d;
    return 0u;
  });
}

TEST(DstCalendar, LeapYears) {
  EXPECT_EQ(IsLeapYear(2024), 1);
  EXPECT_EQ(IsLeapYear(2023), 0);
  EXPECT_EQ(IsLeapYear(1900), 0);
  EXPECT_EQ(IsLeapYear(2000), 1);
}

struct RuleCase {
  const char* name;
  const char* now;
  SYSTEMTIME rule;  // year 0: rule form
  const char* want;
};

void PrintTo(const RuleCase& c, std::ostream* os) { *os << c.name; }

class Rules : public ::testing::TestWithParam<RuleCase> {};

TEST_P(Rules, ResolveToTheNextOccurrence) {
  const RuleCase& c = GetParam();
  TestImage img;
  img.toml(Clock(c.now));
  auto d = img.boot();
  SYSTEMTIME r = c.rule;
  testimg::runOnDevice(*d, [&] {
    EXPECT_EQ(ResolveTransitionDate(&r), 0);
    EXPECT_EQ(Dst().resolving, 0);
    return 0u;
  });
  char buf[32];
  std::snprintf(buf, sizeof buf, "%04u-%02u-%02uT%02u:%02u", r.wYear, r.wMonth, r.wDay, r.wHour, r.wMinute);
  EXPECT_EQ(std::string(buf), c.want);
}

// SYSTEMTIME fields: year, month, weekday, day (1..4 n-th, 5 last), hour, minute.
INSTANTIATE_TEST_SUITE_P(
    Dst, Rules,
    ::testing::Values(RuleCase{"FirstSundayOfApril", "2024-01-15T12:00:00", {0, 4, 0, 1, 2, 0, 0, 0}, "2024-04-07T02:00"},
                      RuleCase{"SecondSundayOfMarch", "2024-01-15T12:00:00", {0, 3, 0, 2, 2, 0, 0, 0}, "2024-03-10T02:00"},
                      RuleCase{"LastSaturdayOfMay", "2024-01-15T12:00:00", {0, 5, 6, 5, 2, 0, 0, 0}, "2024-05-25T02:00"},
                      RuleCase{"LastSundayOfMarch", "2024-01-15T12:00:00", {0, 3, 0, 5, 2, 0, 0, 0}, "2024-03-31T02:00"},
                      RuleCase{"LastThursdayOfLeapFebruary", "2024-01-15T12:00:00", {0, 2, 4, 5, 0, 0, 0, 0}, "2024-02-29T00:00"},
                      RuleCase{"EarlierTodayRollsToNextYear", "2024-03-31T12:00:00", {0, 3, 0, 5, 2, 0, 0, 0}, "2025-03-30T02:00"},
                      RuleCase{"OneMinuteAgoRollsToNextYear", "2024-03-31T02:01:00", {0, 3, 0, 5, 2, 0, 0, 0}, "2025-03-30T02:00"},
                      RuleCase{"ExactlyNowStays", "2024-03-31T02:00:00", {0, 3, 0, 5, 2, 0, 0, 0}, "2024-03-31T02:00"},
                      RuleCase{"LateInTheYear", "2024-12-31T23:00:00", {0, 10, 0, 5, 3, 0, 0, 0}, "2025-10-26T03:00"}),
    [](const ::testing::TestParamInfo<RuleCase>& i) { return std::string(i.param.name); });

// ---------------------------------------------------------------- state

struct StateCase {
  const char* name;
  std::string zone;
  const char* now;
  LONG state;
  bool daylight;
};

void PrintTo(const StateCase& c, std::ostream* os) { *os << c.name; }

class Evaluate : public ::testing::TestWithParam<StateCase> {};

TEST_P(Evaluate, StateAndDaylightFlag) {
  const StateCase& c = GetParam();
  TestImage img;
  img.toml(c.zone + Clock(c.now) + "daylight = " + (c.daylight ? "false" : "true") + "\n");
  auto d = img.boot();
  HANDLE armed = nullptr;
  LONG state = 0;
  testimg::runOnDevice(*d, [&] {
    Dst().state = 7;
    EvaluateDstState();
    state = Dst().state;
    armed = ArmTransitionEvent();
    if (armed) CloseHandle(armed);
    return 0u;
  });
  auto flags = d->trace().find("SetDaylightTime");
  ASSERT_EQ(flags.size(), 1u);
  EXPECT_EQ(flags[0]["daylight"], c.daylight);
  EXPECT_EQ(d->daylight(), c.daylight);
  EXPECT_EQ(state, c.state);
  if (c.zone == kNoDstZone) {
    EXPECT_EQ(armed, nullptr);
  }
}

const std::string kEqualDates = R"(
[timezone]
bias = -60
daylight_bias = -60
standard_date = { month = 4, week = 1, day_of_week = 0, hour = 2 }
daylight_date = { month = 4, week = 1, day_of_week = 0, hour = 2 }
)";

INSTANTIATE_TEST_SUITE_P(
    Dst, Evaluate,
    ::testing::Values(StateCase{"WinterIsStandardTime", kCetZone, "2024-01-15T12:00:00", 1, false},
                      StateCase{"SummerIsDaylightTime", kCetZone, "2024-07-01T12:00:00", 2, true},
                      StateCase{"JustBeforeTheSpringTransition", kCetZone, "2024-03-31T01:59:00", 1, false},
                      StateCase{"JustAfterTheSpringTransition", kCetZone, "2024-03-31T03:01:00", 2, true},
                      StateCase{"EqualDatesAreStandardTime", kEqualDates, "2024-01-15T12:00:00", 1, false},
                      StateCase{"NoDaylightTime", kNoDstZone, "2024-07-01T12:00:00", 1, false}),
    [](const ::testing::TestParamInfo<StateCase>& i) { return std::string(i.param.name); });

// A zone without daylight time clears the flag unless the platform already
// reports standard time.
TEST(DstState, ZoneWithoutDaylightTimeClearsTheFlagUnlessStandardIsReported) {
  const std::string standardOnly = std::string(kNoDstZone) + "standard_date = { month = 10, week = 5, day_of_week = 0, hour = 3 }\n";
  struct Case {
    std::string zone;
    bool daylightBefore;
    size_t calls;
  } cases[] = {{standardOnly, false, 0}, {standardOnly, true, 1}, {kNoDstZone, false, 1}};
  for (auto& c : cases) {
    TestImage img;
    img.toml(c.zone + Clock("2024-07-01T12:00:00") + "daylight = " + (c.daylightBefore ? "true" : "false") + "\n");
    auto d = img.boot();
    LONG state = 0;
    testimg::runOnDevice(*d, [&] {
      Dst().state = 7;
      EvaluateDstState();
      state = Dst().state;
      return 0u;
    });
    auto flags = d->trace().find("SetDaylightTime");
    ASSERT_EQ(flags.size(), c.calls) << c.zone << c.daylightBefore;
    if (c.calls) {
      EXPECT_EQ(flags[0]["daylight"], false);
    }
    EXPECT_FALSE(d->daylight());
    EXPECT_EQ(state, 1);
  }
}

// The transition due this very minute is not armed: it is not later than now.
TEST(DstState, ATransitionExactlyNowArmsNothing) {
  TestImage img;
  img.toml(std::string(kCetZone) + Clock("2024-03-31T02:00:00") + "daylight = false\n");
  auto d = img.boot();
  HANDLE armed = reinterpret_cast<HANDLE>(1);
  testimg::runOnDevice(*d, [&] {
    Dst().state = 1;
    armed = ArmTransitionEvent();
    return 0u;
  });
  EXPECT_EQ(armed, nullptr);
  EXPECT_TRUE(d->trace().find("CeRunAppAtTime").empty());
  for (auto& r : d->trace().find("CreateEventW")) EXPECT_NE(r["name"], "ShellDSTEvent");
}

// A zone record with a month outside the tables (set by some program) is taken
// as no transition rather than read past the tables.
TEST(DstState, MonthOutsideTheCalendarArmsNothing) {
  TestImage img;
  img.toml(std::string(kCetZone) + Clock("2024-01-15T12:00:00"));
  auto d = img.boot();
  HANDLE armed = reinterpret_cast<HANDLE>(1);
  LONG state = 0;
  testimg::runOnDevice(*d, [&] {
    TIME_ZONE_INFORMATION tz{};
    GetTimeZoneInformation(&tz);
    tz.StandardDate.wMonth = 13;
    tz.DaylightDate.wMonth = 200;
    SetTimeZoneInformation(&tz);
    EvaluateDstState();
    state = Dst().state;
    armed = ArmTransitionEvent();
    return 0u;
  });
  EXPECT_EQ(state, 1);
  EXPECT_EQ(armed, nullptr);
}

// ---------------------------------------------------------------- the service

struct Service {
  TestImage img;
  std::unique_ptr<sim::Device> dev;
  sim::Process* proc = nullptr;

  Service(const std::string& zone, const char* now, const std::string& reg, bool daylight = false) {
    img.toml(zone + Clock(now) + "daylight = " + (daylight ? "true" : "false") + "\n").reg(reg);
    dev = img.boot();
    start();
  }
  void start() {
    proc = dev->spawnProcess("launcher.exe", [] {
      HANDLE h = CreateThread(nullptr, 0, DstThreadProc, nullptr, 0, nullptr);
      CloseHandle(h);
      Sleep(INFINITE);
      return 0u;
    });
    dev->sched().settle();
  }
  // The power goes now and comes back `offMs` later: the real-time clock ran on in
  // the time it was kept in, the platform kept its daylight flag, and the launcher
  // starts its service again.
  void cutAndPowerOn(uint64_t offMs) {
    dev->cutPower();
    dev->sched().settle();
    sim::ImageConfig carried = dev->config();
    sim::ticksToSystemTime(dev->localTicks() + static_cast<int64_t>(offMs) * sim::kTicksPerMs, carried.startTime);
    carried.daylight = dev->daylight();
    dev.reset();
    dev = std::make_unique<sim::Device>(carried);
    start();
  }
  LONG state() {
    LONG s = 0;
    // The process's own state, read from a short helper thread of that process.
    dev->startThread(proc, "peek", [&s] {
      s = Dst().state;
      return 0u;
    });
    dev->sched().settle();
    return s;
  }
  std::string armed() {
    auto t = dev->notifications().timeRegistration(u"\\\\.\\Notifications\\NamedEvents\\ShellDSTEvent");
    if (!t) return "";
    SYSTEMTIME st{};
    sim::ticksToSystemTime(*t, st);
    char buf[32];
    std::snprintf(buf, sizeof buf, "%04u-%02u-%02uT%02u:%02u", st.wYear, st.wMonth, st.wDay, st.wHour, st.wMinute);
    return buf;
  }
  // Runs device time until the local clock reads at least `when` (and the device settled).
  void runTo(const std::string& when, uint64_t limitMs) {
    dev->sched().runUntil([&] { return Local(*dev) >= when; }, limitMs);
  }
};

TEST(DstService, RegistersItsThreeEvents) {
  Service s(kCetZone, "2024-01-15T12:00:00", kAutoDstOn);
  auto events = s.dev->notifications().eventRegistrations();
  std::sort(events.begin(), events.end());
  using R = std::pair<std::u16string, int32_t>;
  EXPECT_EQ(events, (std::vector<R>{{u"\\\\.\\Notifications\\NamedEvents\\DSTTimeChange", 1},
                                    {u"\\\\.\\Notifications\\NamedEvents\\DSTTzChange", 12}}));
  EXPECT_EQ(s.armed(), "2024-03-31T02:00");
  EXPECT_EQ(s.state(), 1);
  // Earlier registrations are cleared first.
  auto first = s.dev->trace().records();
  std::vector<std::string> calls;
  for (auto& r : first)
    if (r["call"] == "CeRunAppAtEvent" || r["call"] == "CeRunAppAtTime")
      calls.push_back(r["call"].get<std::string>() + " " + (r["app"].is_null() ? "" : r["app"].get<std::string>()) +
                      " " + (r.contains("event") ? r["event"].dump() : r["time"].dump()));
  EXPECT_EQ(calls, (std::vector<std::string>{
                       "CeRunAppAtEvent \\\\.\\Notifications\\NamedEvents\\DSTTzChange 0",
                       "CeRunAppAtEvent \\\\.\\Notifications\\NamedEvents\\DSTTimeChange 0",
                       "CeRunAppAtTime \\\\.\\Notifications\\NamedEvents\\ShellDSTEvent null",
                       "CeRunAppAtEvent \\\\.\\Notifications\\NamedEvents\\DSTTzChange 12",
                       "CeRunAppAtEvent \\\\.\\Notifications\\NamedEvents\\DSTTimeChange 1",
                       "CeRunAppAtTime \\\\.\\Notifications\\NamedEvents\\ShellDSTEvent \"2024-03-31T02:00:00.000\"",
                   }));
}

TEST(DstService, AutoDstMovesTheClockAtBothTransitions) {
  Service s(kCetZone, "2024-03-31T01:59:00", kAutoDstOn);
  EXPECT_EQ(s.state(), 1);
  s.runTo("2024-03-31T02:01", 5 * 60 * 1000);
  EXPECT_EQ(Local(*s.dev), "2024-03-31T03:00");
  EXPECT_EQ(s.state(), 2);
  EXPECT_TRUE(s.dev->daylight());
  EXPECT_EQ(s.armed(), "2024-10-27T03:00");
  // Registrations were cleared before the clock moved, so the move woke nothing.
  std::vector<std::string> order;
  for (auto& r : s.dev->trace().records()) {
    std::string call = r["call"];
    if (r["t"].get<uint64_t>() > 0 &&
        (call == "Notification" || call == "SetLocalTime" || call == "SetDaylightTime" ||
         call == "CeRunAppAtEvent" || call == "CeRunAppAtTime"))
      order.push_back(call);
  }
  EXPECT_EQ(order, (std::vector<std::string>{"Notification", "CeRunAppAtEvent", "CeRunAppAtEvent", "CeRunAppAtTime",
                                             "SetDaylightTime", "SetLocalTime", "CeRunAppAtEvent",
                                             "CeRunAppAtEvent", "CeRunAppAtTime"}));
  EXPECT_EQ(s.dev->trace().find("SetLocalTime").at(0)["time"].get<std::string>().substr(0, 16), "2024-03-31T03:00");

  // Half a year later, in virtual time, the clock goes back.
  s.dev->sched().runUntil([&] { return s.dev->trace().find("SetLocalTime").size() == 2; },
                          220ull * 24 * 3600 * 1000);
  EXPECT_EQ(Local(*s.dev), "2024-10-27T02:00");
  EXPECT_EQ(s.state(), 1);
  EXPECT_FALSE(s.dev->daylight());
  EXPECT_EQ(s.armed(), "2025-03-30T02:00");
}

TEST(DstService, WithoutAutoDstNothingMovesAndTheSameTransitionIsArmedAYearLater) {
  for (const char* reg : {kAutoDstOff, ""}) {
    Service s(kCetZone, "2024-03-31T01:59:00", reg);
    s.dev->sched().runFor(11 * 60 * 1000);
    EXPECT_EQ(Local(*s.dev), "2024-03-31T02:10");
    EXPECT_EQ(s.state(), 1);
    EXPECT_FALSE(s.dev->daylight());
    EXPECT_TRUE(s.dev->trace().find("SetLocalTime").empty());
    EXPECT_EQ(s.armed(), "2025-03-30T02:00");
  }
}

// Switched off before a transition and on after it, the device finds its clock
// still in the old time: the service moves it once, as it would have at the switch.
TEST(DstService, ASwitchSleptThroughMovesTheClockOnceAtPowerOn) {
  struct Case {
    const char* now;
    bool daylight;
    const char* local;
    bool daylightAfter;
    const char* armed;
  } cases[] = {{"2025-03-30T01:50:00", false, "2025-03-30T03:10", true, "2025-10-26T03:00"},
               {"2025-10-26T02:50:00", true, "2025-10-26T02:10", false, "2026-03-29T02:00"}};
  for (const Case& c : cases) {
    Service s(kCetZone, c.now, kAutoDstOn, c.daylight);
    s.cutAndPowerOn(20 * 60 * 1000);
    EXPECT_EQ(Local(*s.dev), c.local) << c.now;
    EXPECT_EQ(s.dev->daylight(), c.daylightAfter) << c.now;
    EXPECT_EQ(s.state(), c.daylightAfter ? 2 : 1) << c.now;
    EXPECT_EQ(s.armed(), c.armed) << c.now;
    EXPECT_EQ(s.dev->trace().find("SetLocalTime").size(), 1u) << c.now;
  }
}

// Back on at the very instant of the spring transition, with the clock still in
// standard time: the transition is due, so it is made, and the next one armed.
TEST(DstService, PoweredOnAtTheSwitchInstantTheSwitchIsMade) {
  Service s(kCetZone, "2025-03-30T01:59:59", kAutoDstOn);
  s.dev->sched().runFor(999);
  s.cutAndPowerOn(1);
  EXPECT_EQ(Local(*s.dev), "2025-03-30T03:00");
  EXPECT_TRUE(s.dev->daylight());
  EXPECT_EQ(s.state(), 2);
  EXPECT_EQ(s.armed(), "2025-10-26T03:00");
}

// A southern zone: daylight time from the first Sunday of October 02:00 to the
// first Sunday of April 03:00.
const char* kSouthZone = R"(
[timezone]
bias = -600
standard_bias = 0
daylight_bias = -60
standard_date = { month = 4, week = 1, day_of_week = 0, hour = 3 }
daylight_date = { month = 10, week = 1, day_of_week = 0, hour = 2 }
)";

struct SwitchCase {
  const char* name;
  const char* zone;
  const char* start;  // two minutes before the switch, in the time then in force
  bool daylightBefore;
  const char* armedBefore;
  const char* armedAfter;
};

void PrintTo(const SwitchCase& c, std::ostream* os) { *os << c.name; }

class CutAroundASwitch : public ::testing::TestWithParam<SwitchCase> {};

std::string Precise(int64_t ticks) {
  SYSTEMTIME st{};
  sim::ticksToSystemTime(ticks, st);
  char buf[64];
  std::snprintf(buf, sizeof buf, "%04u-%02u-%02uT%02u:%02u:%02u.%03u", st.wYear, st.wMonth, st.wDay, st.wHour,
                st.wMinute, st.wSecond, st.wMilliseconds);
  return buf;
}

// The power goes as a moment around the switch begins (at the switch itself,
// before the service has acted on it) and comes back some time later:
// the clock reads what a clock kept right reads, the flag and the armed switch
// follow it, and the clock moved at most once.
TEST_P(CutAroundASwitch, PowerOnFindsTheClockRight) {
  const SwitchCase& c = GetParam();
  const uint64_t kSwitch = 2 * 60 * 1000;
  const int64_t shift = (c.daylightBefore ? -60 : 60) * sim::kTicksPerMinute;
  const uint64_t cuts[] = {0, kSwitch - 1, kSwitch, kSwitch + 1, kSwitch + 30 * 1000, 3 * 3600 * 1000};
  const uint64_t offs[] = {0, 1, 20 * 60 * 1000, 61 * 60 * 1000, 2 * 24 * 3600 * 1000};
  for (uint64_t cut : cuts)
    for (uint64_t off : offs) {
      SCOPED_TRACE("cut at " + std::to_string(cut) + " ms, off " + std::to_string(off) + " ms");
      Service s(c.zone, c.start, kAutoDstOn, c.daylightBefore);
      const int64_t start = s.dev->localTicks();
      s.dev->sched().runFor(cut);
      bool keptAfter = cut > kSwitch;
      s.cutAndPowerOn(off);
      bool after = cut + off >= kSwitch;
      int64_t want = start + static_cast<int64_t>(cut + off) * sim::kTicksPerMs + (after ? shift : 0);
      EXPECT_EQ(Precise(s.dev->localTicks()), Precise(want));
      EXPECT_EQ(s.dev->daylight(), after != c.daylightBefore);
      EXPECT_EQ(s.state(), (after != c.daylightBefore) ? 2 : 1);
      EXPECT_EQ(s.armed(), after ? c.armedAfter : c.armedBefore);
      EXPECT_EQ(s.dev->trace().find("SetLocalTime").size(), keptAfter != after ? 1u : 0u);
    }
}

INSTANTIATE_TEST_SUITE_P(
    Dst, CutAroundASwitch,
    ::testing::Values(
        SwitchCase{"NorthSpring", kCetZone, "2025-03-30T01:58:00", false, "2025-03-30T02:00", "2025-10-26T03:00"},
        SwitchCase{"NorthAutumn", kCetZone, "2025-10-26T02:58:00", true, "2025-10-26T03:00", "2026-03-29T02:00"},
        SwitchCase{"SouthSpring", kSouthZone, "2025-10-05T01:58:00", false, "2025-10-05T02:00", "2026-04-05T03:00"},
        SwitchCase{"SouthAutumn", kSouthZone, "2025-04-06T02:58:00", true, "2025-04-06T03:00", "2025-10-05T02:00"}),
    [](const ::testing::TestParamInfo<SwitchCase>& i) { return std::string(i.param.name); });

TEST(DstService, ZoneAndClockChangesReEvaluate) {
  Service s(kCetZone, "2024-01-15T12:00:00", kAutoDstOn);
  ASSERT_EQ(s.state(), 1);
  // Another program sets the clock to summer.
  s.dev->spawnProcess("setter.exe", [] {
    SYSTEMTIME st{2024, 7, 0, 1, 12, 0, 0, 0};
    SetLocalTime(&st);
    return 0u;
  });
  s.dev->sched().settle();
  EXPECT_EQ(s.state(), 2);
  EXPECT_TRUE(s.dev->daylight());
  EXPECT_EQ(s.armed(), "2024-10-27T03:00");

  // A southern zone: in July that is winter, standard time.
  s.dev->spawnProcess("zone.exe", [] {
    TIME_ZONE_INFORMATION tz{};
    tz.Bias = -600;
    tz.DaylightBias = -60;
    tz.StandardDate = SYSTEMTIME{0, 4, 0, 1, 3, 0, 0, 0};
    tz.DaylightDate = SYSTEMTIME{0, 10, 0, 1, 2, 0, 0, 0};
    SetTimeZoneInformation(&tz);
    return 0u;
  });
  s.dev->sched().settle();
  EXPECT_EQ(s.state(), 1);
  EXPECT_FALSE(s.dev->daylight());
  EXPECT_EQ(s.armed(), "2024-10-06T02:00");
}

TEST(DstService, EndsWhenItsEventsCannotBeRegistered) {
  TestImage img;
  img.toml(std::string(kCetZone) + Clock("2024-01-15T12:00:00"));
  auto d = img.boot();
  d->notifications().refuseRegistrations(true);
  DWORD code = 99;
  testimg::runOnDevice(*d, [&] {
    HANDLE h = CreateThread(nullptr, 0, DstThreadProc, nullptr, 0, nullptr);
    WaitForSingleObject(h, INFINITE);
    GetExitCodeThread(h, &code);
    CloseHandle(h);
    return 0u;
  }, 1000);
  EXPECT_EQ(code, 0u);
  EXPECT_TRUE(d->notifications().eventRegistrations().empty());
}

TEST(DstService, ZoneWithoutDaylightTimeWaitsOnTwoEvents) {
  Service s(kNoDstZone, "2024-07-01T12:00:00", kAutoDstOn);
  EXPECT_EQ(s.armed(), "");
  EXPECT_EQ(s.dev->notifications().eventRegistrations().size(), 2u);
  EXPECT_EQ(s.state(), 1);
  auto report = s.dev->sched().waitReport();
  EXPECT_TRUE(std::any_of(report.begin(), report.end(), [](const std::string& l) {
    return l.find("DSTTzChange") != std::string::npos && l.find("ShellDSTEvent") == std::string::npos;
  })) << ::testing::PrintToString(report);
}

// Started by the launcher when it is the shell, right before the application.
TEST(DstService, TheLauncherStartsItWithoutTaskbar) {
  LauncherImage li(std::string(kCetZone) + Clock("2024-03-31T01:59:00"), kAutoDstOn);
  li.app("KVAP01", "lt-stays");
  LauncherRun run(li.img);
  run.start();
  run.dev->sched().runFor(3 * 60 * 1000);
  // One minute to the transition, the hour skipped, two more minutes.
  EXPECT_EQ(Local(*run.dev), "2024-03-31T03:02");
  auto threads = run.calls("CreateThread");
  ASSERT_EQ(threads.size(), 1u);
  EXPECT_EQ(threads[0]["flags"], 0);
  auto created = run.calls("CreateProcessW");
  ASSERT_EQ(created.size(), 1u);
  EXPECT_LE(threads[0]["t"], created[0]["t"]);
}

}  // namespace
}  // namespace lt
