// The backlight sweep through the driver's registry settings and change event.
#include "station_fixture.h"

#include <nlohmann/json.hpp>

#include "platform/sim/hardware.h"

namespace station_test {
namespace {

// The result is empty if the key cannot be opened or the value cannot be read. Only 4 bytes are
// read, and the value type is not checked.
std::optional<DWORD> readBacklightValue(sim::Device& d, const char16_t* name) {
  std::optional<DWORD> out;
  testimg::runOnDevice(d, [&] {
    HKEY k = nullptr;
    if (RegOpenKeyExW(HKEY_CURRENT_USER, u"ControlPanel\\Backlight", 0, 0, &k) != ERROR_SUCCESS) return 0u;
    DWORD v = 0, type = 0, size = 4;
    if (RegQueryValueExW(k, name, nullptr, &type, reinterpret_cast<BYTE*>(&v), &size) == ERROR_SUCCESS) out = v;
    RegCloseKey(k);
    return 0u;
  });
  return out;
}

// written is the value the sweep must change. untouched is the other value, which must keep
// untouchedBefore.
struct PowerCase {
  const char* name;
  std::string toml;
  const char16_t* written;
  const char16_t* untouched;
  DWORD untouchedBefore;
};
// Lets gtest print a case by its name.
void PrintTo(const PowerCase& c, std::ostream* os) { *os << c.name; }
class BacklightPower : public ::testing::TestWithParam<PowerCase> {};

// The sweep writes 100 down to 0 in steps of 10 and then back up to 90, 20 writes in all. Each
// write is followed by a SetEvent and a 50 ms Sleep. Twenty 50 ms pauses add up to 1000 ms, and
// the prompt is expected no earlier than device time 1000. Afterwards the written value stays at
// 90.
TEST_P(BacklightPower, SweepsTheValueOfThePowerSourceAndLeavesNinety) {
  const auto& c = GetParam();
  StationImage image;
  image.toml += c.toml;
  Station s(image);
  s.start();
  s.checkOnly({1000});
  s.pressStart();
  s.waitForBox();
  uint64_t promptAt = s.dev->now();
  auto boxes = s.operate();
  EXPECT_EQ(boxes, std::vector<std::string>{"Test backlight|Is lcd bright ?"});
  EXPECT_EQ(s.logUtf8(), "Result\r\n\r\nBrightness:OK\r\n");

  std::vector<uint32_t> levels;
  for (auto& r : s.dev->trace().find("RegSetValueExW")) {
    EXPECT_EQ(r["name"], sim::utf8(c.written));
    levels.push_back(r["value"].get<uint32_t>());
  }
  EXPECT_EQ(levels, (std::vector<uint32_t>{100, 90, 80, 70, 60, 50, 40, 30, 20, 10, 0, 10, 20, 30, 40, 50, 60, 70,
                                           80, 90}));
  auto sleeps = s.dev->trace().find("Sleep");
  ASSERT_EQ(sleeps.size(), 20u);
  for (auto& r : sleeps) EXPECT_EQ(r["ms"], 50);
  // Each write is signalled to the driver before the pause that follows it.
  EXPECT_EQ(s.dev->trace().find("SetEvent").size(), 20u);
  EXPECT_GE(promptAt, 1000u);
  EXPECT_EQ(readBacklightValue(*s.dev, c.written), 90u);
  EXPECT_EQ(readBacklightValue(*s.dev, c.untouched), c.untouchedBefore);
}

// Only an "online" AC line writes ACPrescale. Offline, backup, unknown and a failed query all
// write BatteryPrescale. 0x30 and 0x50 are the values the other key holds before the sweep.
INSTANTIATE_TEST_SUITE_P(
    Sources, BacklightPower,
    ::testing::Values(PowerCase{"External", "[power]\nac_line = \"online\"\n", u"ACPrescale", u"BatteryPrescale", 0x30},
                      PowerCase{"Battery", "[power]\nac_line = \"offline\"\n", u"BatteryPrescale", u"ACPrescale", 0x50},
                      PowerCase{"Backup", "[power]\nac_line = \"backup\"\n", u"BatteryPrescale", u"ACPrescale", 0x50},
                      PowerCase{"Unknown", "[power]\nac_line = \"unknown\"\n", u"BatteryPrescale", u"ACPrescale", 0x50},
                      // No reading: the power source counts as unknown.
                      PowerCase{"QueryFails", "[power]\nac_line = \"online\"\nquery_fails = true\n", u"BatteryPrescale",
                                u"ACPrescale", 0x50}),
    [](const auto& info) { return std::string(info.param.name); });

// The screen level is sampled every 50 ms during the sweep. It must start at 100, reach 0 and end
// at 90 once the prompt is answered.
TEST(Backlight, TheScreenFollowsTheSweep) {
  StationImage image;
  Station s(image);
  s.start();
  s.checkOnly({1000});
  s.pressStart();
  std::vector<int> seen;
  for (int i = 0; i < 20; ++i) {
    seen.push_back(s.dev->hw().backlightLevel());
    s.sched().runFor(50);
  }
  EXPECT_EQ(seen.front(), 100);
  EXPECT_EQ(*std::min_element(seen.begin(), seen.end()), 0);
  s.operate();
  EXPECT_EQ(s.dev->hw().backlightLevel(), 90);
}

// A level the registry refuses ends the sweep at once: no pause after it, no
// prompt, and the driver keeps the last level it was told.
class BacklightWriteFails : public ::testing::TestWithParam<int> {};

// After the given number of successful writes, the next write fails with ERROR_OUTOFMEMORY, so
// there are n + 1 writes but only n pauses and n events. For example, with 4 the write of 60 fails
// and 70 remains. With 13 the write of 30 on the way up fails and 20 remains.
TEST_P(BacklightWriteFails, EndsTheSweepWithFailAndNoPrompt) {
  const int writesBeforeFull = GetParam();
  StationImage image;
  Station s(image);
  s.start();
  s.checkOnly({1000});
  // The values are read before the store is filled, so that the 0 case can compare against
  // untouched registry contents.
  auto acBefore = readBacklightValue(*s.dev, u"ACPrescale"), batteryBefore = readBacklightValue(*s.dev, u"BatteryPrescale");
  s.dev->registry().fillStoreAfter(writesBeforeFull);
  s.pressStart();
  auto boxes = s.operate();
  EXPECT_TRUE(boxes.empty());
  EXPECT_EQ(s.logUtf8(), "Result\r\n\r\nBrightness:FAIL\r\n");
  auto writes = s.dev->trace().find("RegSetValueExW");
  ASSERT_EQ(writes.size(), size_t(writesBeforeFull) + 1);
  EXPECT_EQ(writes.back()["ret"], ERROR_OUTOFMEMORY);
  EXPECT_EQ(s.dev->trace().find("Sleep").size(), size_t(writesBeforeFull));
  EXPECT_EQ(s.dev->trace().find("SetEvent").size(), size_t(writesBeforeFull));
  if (writesBeforeFull == 0) {
    EXPECT_EQ(readBacklightValue(*s.dev, u"ACPrescale"), acBefore);
    EXPECT_EQ(readBacklightValue(*s.dev, u"BatteryPrescale"), batteryBefore);
  } else {
    auto& last = writes[writesBeforeFull - 1];
    std::u16string name = sim::utf16(last["name"].get<std::string>());
    EXPECT_EQ(readBacklightValue(*s.dev, name.c_str()), last["value"].get<DWORD>());
  }
}

// The first write, one in the way down, one in the way up.
INSTANTIATE_TEST_SUITE_P(Backlight, BacklightWriteFails, ::testing::Values(0, 4, 13),
                         [](const auto& info) { return "Level" + std::to_string(info.param); });

// kKeyMapReg gives an image without the backlight key, so the sweep stops before any write, event
// or pause.
TEST(Backlight, MissingKeyFailsAtOnceWithoutPromptOrEvent) {
  StationImage image;
  image.reg = kKeyMapReg;
  Station s(image);
  s.start();
  s.checkOnly({1000});
  s.pressStart();
  auto boxes = s.operate();
  EXPECT_TRUE(boxes.empty());
  EXPECT_EQ(s.logUtf8(), "Result\r\n\r\nBrightness:FAIL\r\n");
  EXPECT_TRUE(s.dev->trace().find("RegSetValueExW").empty());
  EXPECT_TRUE(s.dev->trace().find("SetEvent").empty());
  EXPECT_TRUE(s.dev->trace().find("Sleep").empty());
}

}  // namespace
}  // namespace station_test

namespace station_test {
namespace {

// Without the driver nobody owns "BackLightChangeEvent": the writes and the
// question still happen.
TEST(Backlight, MissingEventStillSweepsAndAsks) {
  // Ending the kernel process stops the driver, and settle lets that finish before the station
  // starts. The 20 OpenEventW calls, one per write, all return no handle, so SetEvent is never
  // called. The 20 pauses still take place.
  StationImage image;
  Station s(image);
  s.dev->endProcess(s.dev->kernelProcess(), 0);
  s.sched().settle();
  s.start();
  s.checkOnly({1000});
  s.pressStart();
  auto boxes = s.operate();
  EXPECT_EQ(boxes, std::vector<std::string>{"Test backlight|Is lcd bright ?"});
  EXPECT_EQ(s.logUtf8(), "Result\r\n\r\nBrightness:OK\r\n");
  EXPECT_EQ(s.dev->trace().find("RegSetValueExW").size(), 20u);
  auto opens = s.dev->trace().find("OpenEventW");
  ASSERT_EQ(opens.size(), 20u);
  for (auto& r : opens) EXPECT_TRUE(r["ret"].is_null() || r["ret"] == 0) << r.dump();
  EXPECT_TRUE(s.dev->trace().find("SetEvent").empty());
  EXPECT_EQ(s.dev->trace().find("Sleep").size(), 20u);
}

}  // namespace
}  // namespace station_test
