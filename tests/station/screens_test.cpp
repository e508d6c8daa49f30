// The display, audio and battery tests' own dialogs.
#include "station_fixture.h"

#include "platform/sim/hardware.h"

namespace station_test {
namespace {

bool isDisplayDialog(const sim::WindowInfo& w) {
  return w.process == "Selvix.exe" && w.controls.empty() && w.text.empty();
}

// The colour across the whole screen, or 0xFFFFFFFF when it is not one colour.
uint32_t screenColour(Station& s) {
  uint32_t c = s.pixel(0, 0);
  int w = s.ws().width(), h = s.ws().height();
  for (int y = 0; y < h; y += 7)
    for (int x = 0; x < w; x += 5)
      if (s.pixel(x, y) != c) return 0xFFFFFFFF;
  if (s.pixel(w - 1, h - 1) != c) return 0xFFFFFFFF;
  return c;
}

TEST(DisplayTest, TapsShowWhiteGreenBlueRedThenTheFifthCloses) {
  StationImage image;
  image.toml += "[screen]\nwidth = 480\nheight = 272\n";
  Station s(image);
  s.start();
  s.checkOnly({1001});
  s.pressStart();
  ASSERT_TRUE(s.waitForWindow(isDisplayDialog));
  EXPECT_EQ(screenColour(s), 0x000000u);
  for (uint32_t colour : {0xFFFFFFu, 0x00FF00u, 0x0000FFu, 0xFF0000u}) {
    s.ws().tap(100, 100);
    s.sched().settle();
    EXPECT_EQ(screenColour(s), colour);
  }
  EXPECT_FALSE(s.ws().messageBox());
  s.ws().tap(100, 100);
  s.sched().settle();
  auto box = s.ws().messageBox();
  ASSERT_TRUE(box);
  EXPECT_EQ(box->text, u"Are you look?");
  EXPECT_EQ(box->caption, u"TestDisplay");
  EXPECT_EQ(box->owner, s.mainDialog()->hwnd);
  s.ws().answerMessageBox(IDNO);
  s.operate();
  EXPECT_EQ(s.logUtf8(), "Result\r\n\r\nDisplay:FAIL\r\n");
}

// What the screen shows comes from the back buffer: a message box over the
// colour and gone again leaves the colour, not black.
TEST(DisplayTest, ARepaintShowsTheCurrentColour) {
  StationImage image;
  Station s(image);
  s.start();
  s.checkOnly({1001});
  s.pressStart();
  ASSERT_TRUE(s.waitForWindow(isDisplayDialog));
  s.ws().tap(10, 10);
  s.ws().tap(10, 10);
  s.sched().settle();
  ASSERT_EQ(screenColour(s), 0x00FF00u);
  // Another program's box covers the screen and goes.
  sim::Process* other = s.dev->spawnProcess("other.exe", [] {
    return static_cast<uint32_t>(MessageBoxW(nullptr, u"Covering the display test", u"Other", MB_OK | MB_TOPMOST));
  });
  s.sched().settle();
  ASSERT_TRUE(s.ws().messageBox());
  s.ws().answerMessageBox(IDOK);
  s.runUntil([&] { return other->exited; });
  s.sched().settle();
  EXPECT_EQ(screenColour(s), 0x00FF00u);
}

TEST(VoiceTest, PlaysOnceForEachPressOneAfterAnother) {
  StationImage image;
  Station s(image);
  s.start();
  s.checkOnly({1004});
  s.pressStart();
  auto dlg = s.waitForWindow([](const sim::WindowInfo& w) { return w.text == u"Test voice"; });
  ASSERT_TRUE(dlg);
  for (int i = 0; i < 3; ++i) {
    ASSERT_TRUE(s.ws().clickControl(1004));
    s.sched().runFor(2000);
  }
  auto plays = s.dev->trace().find("PlaySoundW");
  ASSERT_EQ(plays.size(), 3u);
  uint64_t lastEnd = 0;
  for (auto& r : plays) {
    EXPECT_EQ(r["path"], "\\windows\\exclam.WAV");
    EXPECT_EQ(r["flags"], 0x00020000u);
    EXPECT_EQ(r["ret"], true);
    uint64_t end = r["t"].get<uint64_t>();
    uint64_t ms = r["ms"].get<uint64_t>();
    EXPECT_EQ(ms, 500u);  // the shipped sound's length: the call returns when it has played
    EXPECT_GE(end - ms, lastEnd);
    lastEnd = end;
  }
  ASSERT_TRUE(s.ws().closeForeground());
  s.answer(u"Are you hear?", IDYES);
  EXPECT_EQ(s.logUtf8(), "Result\r\n\r\nVoice:OK\r\n");
}

TEST(VoiceTest, ClosedWithoutPlayingStillAsks) {
  StationImage image;
  Station s(image);
  s.start();
  s.checkOnly({1004});
  s.pressStart();
  ASSERT_TRUE(s.waitForWindow([](const sim::WindowInfo& w) { return w.text == u"Test voice"; }));
  ASSERT_TRUE(s.ws().closeForeground());
  s.answer(u"Are you hear?", IDNO);
  EXPECT_EQ(s.logUtf8(), "Result\r\n\r\nVoice:FAIL\r\n");
  EXPECT_TRUE(s.dev->trace().find("PlaySoundW").empty());
}

// ---------------------------------------------------------------- battery

std::pair<std::string, std::string> batteryTexts(Station& s, int* bar = nullptr) {
  auto f = s.ws().foreground();
  std::string source, level;
  if (!f) return {};
  for (auto& c : f->controls) {
    if (c.id == 1015) source = sim::utf8(c.text);
    if (c.id == 1040) level = sim::utf8(c.text);
    if (c.id == 1013 && bar) *bar = c.pos;
  }
  return {source, level};
}

struct BatteryCase {
  const char* name;
  std::string toml;
  std::vector<std::string> levels;  // one per second
  const char* source;
  int bar;                          // after the last tick
};
void PrintTo(const BatteryCase& c, std::ostream* os) { *os << c.name; }
class BatteryTicks : public ::testing::TestWithParam<BatteryCase> {};

TEST_P(BatteryTicks, ShowSourceAndLevelEverySecond) {
  const auto& c = GetParam();
  StationImage image;
  image.toml += c.toml;
  Station s(image);
  s.start();
  s.checkOnly({1030});
  s.pressStart();
  ASSERT_TRUE(s.waitForWindow([](const sim::WindowInfo& w) { return w.text == u"Battery test"; }));
  // Before the first tick: the template's texts.
  EXPECT_EQ(batteryTexts(s), std::make_pair(std::string("AC"), std::string("")));
  std::vector<std::string> seen;
  int bar = -1;
  for (size_t i = 0; i < c.levels.size(); ++i) {
    s.sched().runFor(1000);
    auto [source, level] = batteryTexts(s, &bar);
    EXPECT_EQ(source, c.source);
    seen.push_back(level);
  }
  EXPECT_EQ(seen, c.levels);
  EXPECT_EQ(bar, c.bar);
  ASSERT_TRUE(s.ws().closeForeground());
  s.answer(u"Is batttery Ok?", IDYES);
  EXPECT_EQ(s.logUtf8(), "Result\r\n\r\nBattery:OK\r\n");
}

INSTANTIATE_TEST_SUITE_P(
    Power, BatteryTicks,
    ::testing::Values(BatteryCase{"External", "[power]\nac_line = \"online\"\n",
                                  {"20%", "40%", "60%", "80%", "100%", "0%", "20%"}, "AC", 20},
                      BatteryCase{"Battery", "[power]\nac_line = \"offline\"\nbattery_percent = 73\n",
                                  {"73%", "73%"}, "BATTERY", 73},
                      BatteryCase{"Unknown", "[power]\nac_line = \"offline\"\nbattery_percent = 255\n",
                                  {"255%"}, "BATTERY", 100}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(BatteryTest, ChargerPluggedAt57StepsTo60ThenPulledShowsTheBattery) {
  StationImage image;
  image.toml += "[power]\nac_line = \"offline\"\nbattery_percent = 57\n";
  Station s(image);
  s.start();
  s.checkOnly({1030});
  s.pressStart();
  ASSERT_TRUE(s.waitForWindow([](const sim::WindowInfo& w) { return w.text == u"Battery test"; }));
  s.sched().runFor(1000);
  EXPECT_EQ(batteryTexts(s), std::make_pair(std::string("BATTERY"), std::string("57%")));
  s.dev->hw().setAcLine(AC_LINE_ONLINE);
  s.sched().runFor(1000);
  EXPECT_EQ(batteryTexts(s), std::make_pair(std::string("AC"), std::string("60%")));
  s.sched().runFor(1000);
  EXPECT_EQ(batteryTexts(s), std::make_pair(std::string("AC"), std::string("80%")));
  s.dev->hw().setAcLine(AC_LINE_OFFLINE);
  s.sched().runFor(1000);
  EXPECT_EQ(batteryTexts(s), std::make_pair(std::string("BATTERY"), std::string("57%")));
}

TEST(BatteryTest, AFailedQueryKeepsWhatTheDialogShowed) {
  StationImage image;
  image.toml += "[power]\nac_line = \"offline\"\nbattery_percent = 64\n";
  Station s(image);
  s.start();
  s.checkOnly({1030});
  s.pressStart();
  ASSERT_TRUE(s.waitForWindow([](const sim::WindowInfo& w) { return w.text == u"Battery test"; }));
  s.sched().runFor(1000);
  int bar = -1;
  EXPECT_EQ(batteryTexts(s, &bar), std::make_pair(std::string("BATTERY"), std::string("64%")));
  s.dev->hw().setPowerQueryFails(true);
  s.dev->hw().setBatteryPercent(12);
  s.sched().runFor(3000);
  EXPECT_EQ(batteryTexts(s, &bar), std::make_pair(std::string("BATTERY"), std::string("64%")));
  EXPECT_EQ(bar, 64);
  s.dev->hw().setPowerQueryFails(false);
  s.sched().runFor(1000);
  EXPECT_EQ(batteryTexts(s, &bar), std::make_pair(std::string("BATTERY"), std::string("12%")));
}

TEST(BatteryTest, ClosedBeforeTheFirstTickStillAsks) {
  StationImage image;
  Station s(image);
  s.start();
  s.checkOnly({1030});
  s.pressStart();
  ASSERT_TRUE(s.waitForWindow([](const sim::WindowInfo& w) { return w.text == u"Battery test"; }));
  uint64_t opened = s.dev->now();
  ASSERT_TRUE(s.ws().closeForeground());
  s.sched().settle();
  EXPECT_LT(s.dev->now() - opened, 1000u);
  s.answer(u"Is batttery Ok?", IDNO);
  EXPECT_EQ(s.logUtf8(), "Result\r\n\r\nBattery:FAIL\r\n");
}

}  // namespace
}  // namespace station_test
