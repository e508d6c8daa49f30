// Time conversions against values Win32 gives.
#include <gtest/gtest.h>

#include "platform/sim/device.h"
#include "platform/sim/timeconv.h"
#include "windows.h"

namespace {

// ticks counts 100-nanosecond units since 1601-01-01, so 116444736000000000 is the start of 1970.
struct Known {
  SYSTEMTIME st;
  uint64_t ticks;
};

// The weekday in each input is not used for the conversion, but it is compared after the round
// trip, so it has to be correct, for example 0 (Sunday) for 2024-03-31. Minutes and seconds are
// not compared on the way back.
TEST(TimeConversion, KnownValues) {
  const Known cases[] = {
      {{1601, 1, 1, 1, 0, 0, 0, 0}, 0ull},
      // SYSTEMTIME is year, month, weekday, day, hour, minute, second, ms.
      {{1970, 1, 4, 1, 0, 0, 0, 0}, 116444736000000000ull},
      {{2000, 2, 2, 29, 12, 34, 56, 789}, 125963012967890000ull},
      {{2024, 3, 0, 31, 2, 0, 0, 0}, 133563240000000000ull},
      {{9999, 12, 5, 31, 23, 59, 59, 999}, 0x24C85A5ED1C018F0ull},
  };
  for (const auto& c : cases) {
    int64_t t = 0;
    ASSERT_TRUE(sim::systemTimeToTicks(c.st, t)) << c.st.wYear;
    EXPECT_EQ(static_cast<uint64_t>(t), c.ticks) << c.st.wYear;
    SYSTEMTIME back{};
    ASSERT_TRUE(sim::ticksToSystemTime(t, back));
    EXPECT_EQ(back.wYear, c.st.wYear);
    EXPECT_EQ(back.wMonth, c.st.wMonth);
    EXPECT_EQ(back.wDay, c.st.wDay);
    EXPECT_EQ(back.wDayOfWeek, c.st.wDayOfWeek) << c.st.wYear;
    EXPECT_EQ(back.wHour, c.st.wHour);
    EXPECT_EQ(back.wMilliseconds, c.st.wMilliseconds);
  }
}

// The rejected inputs are: a year before 1601, 29 February in 2023 (not a leap year), month 13, 31
// April, hour 24, minute 60, day 0 and 1000 ms.
TEST(TimeConversion, InvalidFieldsAreRejected) {
  const SYSTEMTIME bad[] = {
      {1600, 12, 0, 31, 0, 0, 0, 0}, {2023, 2, 0, 29, 0, 0, 0, 0}, {2024, 13, 0, 1, 0, 0, 0, 0},
      {2024, 4, 0, 31, 0, 0, 0, 0},  {2024, 1, 0, 1, 24, 0, 0, 0}, {2024, 1, 0, 1, 0, 60, 0, 0},
      {2024, 1, 0, 0, 0, 0, 0, 0},   {2024, 1, 0, 1, 0, 0, 0, 1000},
  };
  for (const auto& st : bad) {
    int64_t t;
    EXPECT_FALSE(sim::systemTimeToTicks(st, t)) << st.wYear << "-" << st.wMonth << "-" << st.wDay;
  }
}

// The clock starts at 01:59 on a Sunday. After 60000 ms it reads 02:00, and after setting it to
// 03:00 and sleeping 1000 ms it reads 03:00:01. Setting 30 February fails. runFor(100000) leaves
// room for the 61 seconds of sleeps.
TEST(TimeConversion, LocalClockFollowsDeviceTimeAndSetLocalTime) {
  sim::ImageConfig cfg;
  cfg.dir = std::filesystem::temp_directory_path() / "devemu-bare";
  cfg.startTime = {2024, 3, 0, 31, 1, 59, 0, 0};
  sim::Device d(cfg);
  SYSTEMTIME a{}, b{}, c{};
  BOOL badSet = TRUE;
  d.spawnProcess("clock.exe", [&] {
    GetLocalTime(&a);
    Sleep(60000);
    GetLocalTime(&b);
    SYSTEMTIME set{2024, 3, 0, 31, 3, 0, 0, 0};
    SetLocalTime(&set);
    Sleep(1000);
    GetLocalTime(&c);
    SYSTEMTIME invalid{2024, 2, 0, 30, 0, 0, 0, 0};
    badSet = SetLocalTime(&invalid);
    return 0u;
  });
  d.sched().runFor(100000);
  EXPECT_EQ(a.wHour, 1);
  EXPECT_EQ(a.wMinute, 59);
  EXPECT_EQ(a.wDayOfWeek, 0);  // a Sunday
  EXPECT_EQ(b.wHour, 2);
  EXPECT_EQ(b.wMinute, 0);
  EXPECT_EQ(c.wHour, 3);
  EXPECT_EQ(c.wSecond, 1);
  EXPECT_FALSE(badSet);
}

}  // namespace
