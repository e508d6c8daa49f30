// The backlight driver: re-reads its registry setting for the power source when
// "BackLightChangeEvent" is set, and the screen shows that level.
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "platform/sim/gfx.h"
#include "platform/sim/hardware.h"
#include "platform/sim/winsys.h"
#include "support/test_image.h"
#include "windows.h"

namespace {

using testimg::TestImage;

// Checks the simulated backlight driver. It creates the auto-reset event "BackLightChangeEvent" at
// boot and keeps the image's level until the first change. It then shows ACPrescale or
// BatteryPrescale from HKEY_CURRENT_USER\ControlPanel\Backlight, picked by the AC line. kKey,
// dword and power build the registry and power text, and setAndSignal plays a control-panel
// applet: it writes the value, then sets the event. The tests cover the choice of power source, a
// sweep of levels, values that are clamped or ignored, a missing key, AC line changes, and how the
// level dims the shown screen but not the framebuffer.
const std::string kKey = "[HKEY_CURRENT_USER\\ControlPanel\\Backlight]\n";

std::string dword(const std::string& name, uint32_t v) {
  char buf[64];
  // Writes the value as eight hex digits; for example, ACPrescale 70 gives
  // "ACPrescale"=dword:00000046.
  std::snprintf(buf, sizeof buf, "\"%s\"=dword:%08x\n", name.c_str(), v);
  return buf;
}

std::string power(const std::string& ac) { return "[power]\nac_line = \"" + ac + "\"\n"; }

// What a control-panel applet does: write the value, then tell the driver.
void setAndSignal(LPCWSTR value, const BYTE* data, DWORD type, DWORD size, bool signal = true) {
  HKEY k = nullptr;
  if (RegOpenKeyExW(HKEY_CURRENT_USER, u"ControlPanel\\Backlight", 0, KEY_ALL_ACCESS, &k) == ERROR_SUCCESS) {
    RegSetValueExW(k, value, 0, type, data, size);
    RegCloseKey(k);
  }
  // With signal false only the value is written, so the driver keeps the old level.
  if (!signal) return;
  HANDLE e = OpenEventW(EVENT_ALL_ACCESS, FALSE, u"BackLightChangeEvent");
  if (e) {
    SetEvent(e);
    CloseHandle(e);
  }
}
// Passes the DWORD as its four raw bytes with type REG_DWORD.
void setLevel(LPCWSTR value, DWORD level, bool signal = true) {
  setAndSignal(value, reinterpret_cast<const BYTE*>(&level), REG_DWORD, sizeof level, signal);
}

TEST(Backlight, DriverWaitsOnItsEventFromBoot) {
  TestImage img;
  auto d = img.boot();
  d->sched().settle();
  bool found = false;
  // waitReport lists what each blocked thread waits on. The driver must be found waiting on its
  // event.
  for (auto& line : d->sched().waitReport())
    if (line.find("(backlight driver): waits on event \"BackLightChangeEvent\"") != std::string::npos) found = true;
  EXPECT_TRUE(found);
  auto created = d->trace().find("CreateEventW");
  ASSERT_EQ(created.size(), 1u);
  EXPECT_EQ(created[0]["name"], "BackLightChangeEvent");
  EXPECT_EQ(created[0]["manualReset"], false);
}

TEST(Backlight, LevelAtBootIsTheImagesUntilTheFirstChange) {
  struct Case {
    const char* name;
    std::string toml;
    int level;
  };
  // With no level in the image the default is 100. The registry's 20 is not shown, because no
  // event was set.
  const Case cases[] = {
      {"image's level", power("online") + "[backlight]\nlevel = 40\n", 40},
      {"default", power("offline"), 100},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TestImage img;
    img.toml(c.toml).reg(kKey + dword("ACPrescale", 70) + dword("BatteryPrescale", 20));
    auto d = img.boot();
    d->sched().runFor(10000);
    EXPECT_EQ(d->hw().backlightLevel(), c.level);
  }
}

TEST(Backlight, SettingForThePowerSourceIsShownWhenTheEventIsSet) {
  struct Case {
    std::string ac;
    int level;  // ACPrescale is written 80, BatteryPrescale 30
  };
  // Only online uses ACPrescale. Offline, backup and unknown all use BatteryPrescale.
  const Case cases[] = {{"online", 80}, {"offline", 30}, {"backup", 30}, {"unknown", 30}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.ac);
    TestImage img;
    img.toml(power(c.ac) + "[backlight]\nlevel = 100\n").reg(kKey);
    auto d = img.boot();
    int before = -1;
    testimg::runOnDevice(*d, [&] {
      setLevel(u"ACPrescale", 80, false);
      setLevel(u"BatteryPrescale", 30, false);
      // The Sleep gives the driver time to run, so the check shows that writing alone changes
      // nothing.
      Sleep(10);
      before = d->hw().backlightLevel();  // written, not yet signalled
      HANDLE e = OpenEventW(EVENT_ALL_ACCESS, FALSE, u"BackLightChangeEvent");
      SetEvent(e);
      CloseHandle(e);
      return 0u;
    });
    EXPECT_EQ(before, 100);
    EXPECT_EQ(d->hw().backlightLevel(), c.level);
  }
}

TEST(Backlight, TwentyStepSweepShowsEveryLevel) {
  TestImage img;
  img.toml(power("offline") + "[backlight]\nlevel = 60\n").reg(kKey + dword("BatteryPrescale", 60));
  auto d = img.boot();
  std::vector<int> shown, changes;
  d->hw().onBacklightChange = [&](int level) { changes.push_back(level); };
  testimg::runOnDevice(*d, [&] {
    int level = 100;
    for (int i = 0; i < 20; ++i) {
      setLevel(u"BatteryPrescale", DWORD(level));
      // Levels go from 100 down by 10 to 0, then back up to 90. The first write, 100, already
      // differs from the boot level of 60.
      level += i < 10 ? -10 : 10;
      Sleep(50);
      shown.push_back(d->hw().backlightLevel());
    }
    return 0u;
  });
  const std::vector<int> expect = {100, 90, 80, 70, 60, 50, 40, 30, 20, 10, 0, 10, 20, 30, 40, 50, 60, 70, 80, 90};
  EXPECT_EQ(shown, expect);
  EXPECT_EQ(changes, expect);  // 60 -> 100 is the first change
}

TEST(Backlight, OddSettingsAreClampedOrIgnored) {
  const DWORD big = 250, huge = 0xFFFFFFFFu;
  const char16_t text[] = u"50";
  const BYTE shortDword[2] = {40, 0};
  struct Case {
    const char* name;
    DWORD type, size;
    const BYTE* data;
    int level;  // shown afterwards; 55 means the setting was ignored
  };
  // Values above 100 are clamped to 100. A REG_SZ value, or one shorter than four bytes, is
  // ignored.
  const Case cases[] = {
      {"above 100", REG_DWORD, 4, reinterpret_cast<const BYTE*>(&big), 100},
      {"all bits set", REG_DWORD, 4, reinterpret_cast<const BYTE*>(&huge), 100},
      {"a string", REG_SZ, sizeof text, reinterpret_cast<const BYTE*>(text), 55},
      {"two bytes", REG_BINARY, 2, shortDword, 55},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TestImage img;
    img.toml(power("online") + "[backlight]\nlevel = 55\n").reg(kKey + dword("ACPrescale", 55));
    auto d = img.boot();
    ASSERT_EQ(d->hw().backlightLevel(), 55);
    testimg::runOnDevice(*d, [&] {
      setAndSignal(u"ACPrescale", c.data, c.type, c.size);
      return 0u;
    });
    EXPECT_EQ(d->hw().backlightLevel(), c.level);
  }
}

TEST(Backlight, MissingKeyKeepsTheLevel) {
  TestImage img;
  img.toml(power("online") + "[backlight]\nlevel = 65\n");
  auto d = img.boot();
  testimg::runOnDevice(*d, [&] {
    setLevel(u"ACPrescale", 10);  // the open fails, the event is still set
    return 0u;
  });
  EXPECT_EQ(d->hw().backlightLevel(), 65);
  EXPECT_EQ(d->trace().find("SetEvent").size(), 1u);
}

TEST(Backlight, ChangingThePowerSourceSwitchesTheSetting) {
  TestImage img;
  img.toml(power("online") + "[backlight]\nlevel = 50\n").reg(kKey + dword("ACPrescale", 90) + dword("BatteryPrescale", 25));
  auto d = img.boot();
  auto& hw = d->hw();
  ASSERT_EQ(hw.backlightLevel(), 50);
  struct Step {
    uint8_t ac;
    int level;
  };
  // The first step sets the line the device already had, and the level stays at the boot 50 rather
  // than ACPrescale's 90. A repeated OFFLINE keeps 25, and UNKNOWN takes the battery value.
  for (auto s : {Step{AC_LINE_ONLINE, 50}, Step{AC_LINE_OFFLINE, 25}, Step{AC_LINE_OFFLINE, 25}, Step{AC_LINE_ONLINE, 90}, Step{AC_LINE_UNKNOWN, 25}}) {
    hw.setAcLine(s.ac);
    d->sched().settle();
    EXPECT_EQ(hw.backlightLevel(), s.level) << int(s.ac);
  }
}

TEST(Backlight, ScreenAndScreenshotShowTheLevel) {
  TestImage img;
  img.toml(power("online")).reg(kKey + dword("ACPrescale", 100));
  auto d = img.boot();
  auto& ws = d->windows();
  ASSERT_EQ(d->hw().backlightLevel(), 100);
  const sim::gfx::Pixel lit = ws.framebuffer().get(10, 10);
  ASSERT_NE(lit, 0u);
  struct Case {
    DWORD level;
    int percent;  // of full brightness on screen
  };
  // Level 0 is shown at the floor percentage, 50 at 55 percent and 100 at full brightness.
  for (auto c : {Case{0, sim::gfx::kBacklightFloor}, Case{50, 55}, Case{100, 100}}) {
    SCOPED_TRACE(c.level);
    testimg::runOnDevice(*d, [&] {
      setLevel(u"ACPrescale", c.level);
      return 0u;
    });
    // Each channel is scaled by the percentage, rounded to nearest. For example, 200 at 55 percent
    // gives (11000 + 50) / 100 = 110.
    auto scale = [&](uint8_t ch) { return uint8_t((ch * c.percent + 50) / 100); };
    const sim::gfx::Pixel expect = sim::gfx::rgb(scale(sim::gfx::red(lit)), scale(sim::gfx::green(lit)), scale(sim::gfx::blue(lit)));
    EXPECT_EQ(ws.framebuffer().get(10, 10), lit);  // programs still see their own pixels
    EXPECT_EQ(ws.screenPixel(10, 10), expect);
    const auto shot = img.path() / "shot.png";
    ASSERT_TRUE(ws.screenshot(shot));
    // The screenshot must match the dimmed screen pixel, not the framebuffer's pixel.
    auto png = sim::gfx::readPng(shot);
    ASSERT_TRUE(png);
    EXPECT_EQ(png->get(10, 10), expect);
  }
}

}  // namespace
