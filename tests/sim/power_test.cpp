// Power and battery status: from the image, changed by the operator, failing on request.
#include <gtest/gtest.h>

#include <cstring>

#include "platform/sim/hardware.h"
#include "support/test_image.h"
#include "windows.h"

namespace {

using testimg::TestImage;

struct Reading {
  DWORD ex2Len = 0;
  BOOL exOk = FALSE;
  SYSTEM_POWER_STATUS_EX2 ex2;
  SYSTEM_POWER_STATUS_EX ex;
};

// Fills both records with 0xAB before querying, so that bytes a call leaves alone keep that fill.
// It then makes both Win32 calls on the device and returns the pair by value. The Ex2 call is
// given the record's full size.
Reading readPower(sim::Device& d) {
  Reading r;
  std::memset(&r.ex2, 0xAB, sizeof r.ex2);
  std::memset(&r.ex, 0xAB, sizeof r.ex);
  // The power calls are the device's Win32 calls, so they have to run on one of its threads. They
  // cannot be called directly from the test thread.
  testimg::runOnDevice(d, [&] {
    r.ex2Len = GetSystemPowerStatusEx2(&r.ex2, sizeof r.ex2, TRUE);
    r.exOk = GetSystemPowerStatusEx(&r.ex, TRUE);
    return 0u;
  });
  return r;
}

// Each case boots a fresh image from its TOML. The empty TOML gives the defaults of online and
// 100%. The flag follows from the line and the percent together: offline at 73 reads as high,
// while online at 57 reads as charging.
TEST(PowerStatus, FollowsTheImage) {
  struct Case {
    std::string toml;
    BYTE ac, percent, flag;
  };
  const Case cases[] = {
      {"", AC_LINE_ONLINE, 100, BATTERY_FLAG_HIGH},
      {"[power]\nac_line = \"offline\"\nbattery_percent = 73\n", AC_LINE_OFFLINE, 73, BATTERY_FLAG_HIGH},
      {"[power]\nac_line = \"online\"\nbattery_percent = 57\n", AC_LINE_ONLINE, 57, BATTERY_FLAG_CHARGING},
      {"[power]\nac_line = \"backup\"\nbattery_percent = 20\n", AC_LINE_BACKUP_POWER, 20, BATTERY_FLAG_LOW},
      {"[power]\nac_line = \"offline\"\nbattery_percent = 3\n", AC_LINE_OFFLINE, 3, BATTERY_FLAG_CRITICAL},
      {"[power]\nac_line = \"unknown\"\nbattery_percent = 255\n", AC_LINE_UNKNOWN, 255, BATTERY_FLAG_UNKNOWN},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.toml);
    TestImage img;
    img.toml(c.toml);
    auto d = img.boot();
    Reading r = readPower(*d);
    EXPECT_EQ(r.ex2Len, sizeof(SYSTEM_POWER_STATUS_EX2));
    EXPECT_TRUE(r.exOk);
    EXPECT_EQ(r.ex2.ACLineStatus, c.ac);
    EXPECT_EQ(r.ex2.BatteryLifePercent, c.percent);
    EXPECT_EQ(r.ex2.BatteryFlag, c.flag);
    EXPECT_EQ(r.ex.ACLineStatus, c.ac);
    EXPECT_EQ(r.ex.BatteryLifePercent, c.percent);
    EXPECT_EQ(r.ex.BatteryFlag, c.flag);
    // Only the first sizeof(ex) bytes are compared, so any trailing fields of the Ex2 record may
    // differ.
    EXPECT_EQ(std::memcmp(&r.ex, &r.ex2, sizeof r.ex), 0);  // the same leading fields
    // The chemistry reads as unknown only in the case with a percent of 255; every other case
    // reads as lithium ion.
    EXPECT_EQ(r.ex2.BatteryChemistry, c.percent == 255 ? BATTERY_CHEMISTRY_UNKNOWN : BATTERY_CHEMISTRY_LION);
    // The reserved byte must be written as zero, not left holding the 0xAB fill.
    EXPECT_EQ(r.ex2.Reserved1, 0);
  }
}

// With query_fails set, Ex2 reports a length of 0 and Ex reports FALSE. The 0xAB fill shows that
// neither call wrote any field.
TEST(PowerStatus, AFailingQueryLeavesTheRecordUntouched) {
  TestImage img;
  img.toml("[power]\nquery_fails = true\n");
  auto d = img.boot();
  Reading r = readPower(*d);
  EXPECT_EQ(r.ex2Len, 0u);
  EXPECT_FALSE(r.exOk);
  EXPECT_EQ(r.ex2.ACLineStatus, 0xAB);
  EXPECT_EQ(r.ex.ACLineStatus, 0xAB);
  EXPECT_EQ(r.ex2.BatteryChemistry, 0xAB);
}

TEST(PowerStatus, ShortAndMissingBuffers) {
  TestImage img;
  auto d = img.boot();
  struct Case {
    DWORD len;
    DWORD expect;
  };
  // The result is the asked length, capped at 56. For example, 24 returns 24, and 200 returns 56,
  // with only 56 bytes written.
  const Case cases[] = {{0, 0}, {1, 1}, {24, 24}, {55, 55}, {56, 56}, {200, 56}};
  for (auto c : cases) {
    SCOPED_TRACE(c.len);
    // The buffer is larger than any asked length, so buf[c.expect] is always inside it.
    uint8_t buf[300];
    std::memset(buf, 0xAB, sizeof buf);
    DWORD got = 99;
    testimg::runOnDevice(*d, [&] {
      got = GetSystemPowerStatusEx2(reinterpret_cast<PSYSTEM_POWER_STATUS_EX2>(buf), c.len, TRUE);
      return 0u;
    });
    EXPECT_EQ(got, c.expect);
    EXPECT_EQ(buf[c.expect], 0xAB);  // nothing written past what was returned
    if (c.expect) {
      // The first byte of the record is the AC line status. On the default image that status is
      // online.
      EXPECT_EQ(buf[0], AC_LINE_ONLINE);
    }
  }
  DWORD err = 0;
  BOOL ok = TRUE;
  // len starts at 1, so a 0 in it can only have come from the call.
  DWORD len = 1;
  testimg::runOnDevice(*d, [&] {
    len = GetSystemPowerStatusEx2(nullptr, 56, TRUE);
    ok = GetSystemPowerStatusEx(nullptr, TRUE);
    // The error is read after the Ex call alone, so it belongs to that call.
    err = GetLastError();
    return 0u;
  });
  EXPECT_EQ(len, 0u);
  EXPECT_FALSE(ok);
  EXPECT_EQ(err, ERROR_INVALID_PARAMETER);
}

// A program polling once a second sees each change the operator makes between polls.
TEST(PowerStatus, OperatorChangesShowOnTheNextPoll) {
  TestImage img;
  img.toml("[power]\nac_line = \"offline\"\nbattery_percent = 73\n");
  auto d = img.boot();
  auto& hw = d->hw();
  struct Poll {
    BOOL ok;
    BYTE ac, percent;
    bool operator==(const Poll&) const = default;
  };
  std::vector<Poll> polls;
  d->spawnProcess("poller.exe", [&] {
    for (int i = 0; i < 6; ++i) {
      SYSTEM_POWER_STATUS_EX s{};
      // This sentinel shows whether a failed call writes the field. The fourth poll expects 0xEE,
      // plus a zero percent left from s{}.
      s.ACLineStatus = 0xEE;
      BOOL ok = GetSystemPowerStatusEx(&s, TRUE);
      polls.push_back({ok, s.ACLineStatus, s.BatteryLifePercent});
      Sleep(1000);
    }
    return 0u;
  });
  // Polls at 0, 1000, ... ms; each change lands half-way between two of them.
  const std::vector<std::function<void()>> changes = {
      [&] { hw.setAcLine(AC_LINE_ONLINE); },
      [&] { hw.setBatteryPercent(57); },
      [&] { hw.setPowerQueryFails(true); },
      [&] { hw.setPowerQueryFails(false); hw.setAcLine(AC_LINE_UNKNOWN); hw.setBatteryPercent(255); },
      [&] { hw.setAcLine(7); hw.setBatteryPercent(140); },
  };
  // The first poll happens at 0 ms. Running 500 ms first puts each change 500 ms before the next
  // poll.
  d->sched().runFor(500);
  for (auto& change : changes) {
    change();
    d->poke();
    d->sched().runFor(1000);
  }
  // The last change sets a line of 7 and a percent of 140. The poll reads them back as unknown and
  // 100.
  EXPECT_EQ(polls, (std::vector<Poll>{{TRUE, AC_LINE_OFFLINE, 73},
                                      {TRUE, AC_LINE_ONLINE, 73},
                                      {TRUE, AC_LINE_ONLINE, 57},
                                      {FALSE, 0xEE, 0},
                                      {TRUE, AC_LINE_UNKNOWN, 255},
                                      {TRUE, AC_LINE_UNKNOWN, 100}}));
  // The status left by that last change is named "unknown".
  EXPECT_EQ(sim::Hardware::acLineName(hw.acLineStatus()), "unknown");
  EXPECT_EQ(sim::Hardware::acLineFromName("backup"), AC_LINE_BACKUP_POWER);
}

}  // namespace
