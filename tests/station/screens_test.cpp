// The display, audio and battery tests' own dialogs.
#include "station_fixture.h"

#include <nlohmann/json.hpp>

#include "platform/sim/gfx.h"
#include "platform/sim/hardware.h"
#include "platform/sim/winsys/win_impl.h"

// The same resource table, walked by the fit test at the end of this file.
const sim::ResourceTable& SelvixResources();

namespace station_test {
namespace {

// The main dialog has a caption, so it never matches; only a captionless, controlless window of
// Selvix.exe does.
bool isDisplayDialog(const sim::WindowInfo& w) {
  return w.process == "Selvix.exe" && w.controls.empty() && w.text.empty();
}

// The colour across the whole screen, or 0xFFFFFFFF when it is not one colour.
uint32_t screenColour(Station& s) {
  // Samples every 7th row and 5th column, not every pixel: on 480 x 272 that is 39 rows by 96
  // columns.
  uint32_t c = s.pixel(0, 0);
  int w = s.ws().width(), h = s.ws().height();
  for (int y = 0; y < h; y += 7)
    for (int x = 0; x < w; x += 5)
      if (s.pixel(x, y) != c) return 0xFFFFFFFF;
  // The stride can miss the last row and column (271 and 479 on 480 x 272), so the far corner is
  // checked on its own.
  if (s.pixel(w - 1, h - 1) != c) return 0xFFFFFFFF;
  return c;
}

// Black at first, each tap steps through four colours, and the fifth tap asks the question
// instead; No gives the fail line.
TEST(DisplayTest, TapsShowWhiteGreenBlueRedThenTheFifthCloses) {
  StationImage image;
  // Appended to the fixture's configuration, giving this run a 480 x 272 screen.
  image.toml += "[screen]\nwidth = 480\nheight = 272\n";
  Station s(image);
  s.start();
  // Only box 1001 stays ticked, so the run holds the display test alone and the log gets one line.
  s.checkOnly({1001});
  s.pressStart();
  ASSERT_TRUE(s.waitForWindow(isDisplayDialog));
  EXPECT_EQ(screenColour(s), 0x000000u);
  for (uint32_t colour : {0xFFFFFFu, 0x00FF00u, 0x0000FFu, 0xFF0000u}) {
    s.ws().tap(100, 100);
    // settle lets the dialog handle the tap and repaint before the screen is sampled.
    s.sched().settle();
    EXPECT_EQ(screenColour(s), colour);
  }
  // No question after four taps: it may come only with the fifth.
  EXPECT_FALSE(s.ws().messageBox());
  s.ws().tap(100, 100);
  s.sched().settle();
  auto box = s.ws().messageBox();
  ASSERT_TRUE(box);
  EXPECT_EQ(box->text, u"Are you look?");
  EXPECT_EQ(box->caption, u"TestDisplay");
  // The question is owned by the main dialog, not by the display dialog.
  EXPECT_EQ(box->owner, s.mainDialog()->hwnd);
  s.ws().answerMessageBox(IDNO);
  // Carries the run to its end so the Display line is written.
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
  // Two taps with no settle between them: black, white, green, so green is required once both are
  // handled.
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
  // Waits for the other process to exit so its box is surely gone before the screen is sampled.
  s.runUntil([&] { return other->exited; });
  s.sched().settle();
  EXPECT_EQ(screenColour(s), 0x00FF00u);
}

// Three clicks on 1004, two seconds apart, must each give one PlaySoundW, and no play may start
// before the previous one ended.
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
    // 2000 ms leaves room for each 500 ms play to finish before the next click.
    s.sched().runFor(2000);
  }
  // The trace's PlaySoundW records in call order, each with its arguments, result, end time t and
  // length ms.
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
    // Start is t minus ms: a play ending at 2500 with ms 500 began at 2000, which must not be
    // before the last end.
    EXPECT_GE(end - ms, lastEnd);
    lastEnd = end;
  }
  ASSERT_TRUE(s.ws().closeForeground());
  s.answer(u"Are you hear?", IDYES);
  EXPECT_EQ(s.logUtf8(), "Result\r\n\r\nVoice:OK\r\n");
}

// Closing without a click still asks; No writes FAIL and the trace holds no play at all.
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
  // Returns two empty strings when nothing is in the foreground; a control not found leaves its
  // string empty and bar untouched.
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

// A configuration, the level texts expected at each one-second tick, the source text, and the bar
// position after the last tick.
struct BatteryCase {
  const char* name;
  std::string toml;
  std::vector<std::string> levels;  // one per second
  const char* source;
  int bar;                          // after the last tick
};
// Lets gtest name the case in failure messages.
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
  // -1 stays if control 1013 is never found, so a missing bar fails the bar check.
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

// On AC the level climbs 20 a tick and wraps from 100% to 0%, bar 20 after seven ticks; on battery
// 73 holds; 255 is shown as text while the bar reads 100.
INSTANTIATE_TEST_SUITE_P(
    Power, BatteryTicks,
    ::testing::Values(BatteryCase{"External", "[power]\nac_line = \"online\"\n",
                                  {"20%", "40%", "60%", "80%", "100%", "0%", "20%"}, "AC", 20},
                      BatteryCase{"Battery", "[power]\nac_line = \"offline\"\nbattery_percent = 73\n",
                                  {"73%", "73%"}, "BATTERY", 73},
                      BatteryCase{"Unknown", "[power]\nac_line = \"offline\"\nbattery_percent = 255\n",
                                  {"255%"}, "BATTERY", 100}),
    [](const auto& info) { return std::string(info.param.name); });

// The level's text on one line in the system font, as it must stand in the
// screenshot: the battery dialog is a 10-point dialog.
struct LevelPixelsCase {
  const char* name;
  std::string toml;
  // Seconds to run before the level is read, and the text expected then.
  int ticks;
  std::u16string level;
};
void PrintTo(const LevelPixelsCase& c, std::ostream* os) { *os << c.name; }
class BatteryLevelPixels : public ::testing::TestWithParam<LevelPixelsCase> {};

// Draws the expected text with the 10-point system font at the control's top-left on the face
// colour, then compares that region of a screenshot pixel by pixel.
TEST_P(BatteryLevelPixels, TheWholeLevelStandsInsideControl1040) {
  const auto& c = GetParam();
  StationImage image;
  image.toml += c.toml;
  Station s(image);
  s.start();
  s.checkOnly({1030});
  s.pressStart();
  ASSERT_TRUE(s.waitForWindow([](const sim::WindowInfo& w) { return w.text == u"Battery test"; }));
  // For Full, five ticks on AC reach 100% through 20, 40, 60 and 80.
  s.sched().runFor(1000 * c.ticks);
  std::optional<sim::ControlInfo> ctl;
  auto fg = s.ws().foreground();
  ASSERT_TRUE(fg);
  for (auto& k : fg->controls)
    if (k.id == 1040) ctl = k;
  ASSERT_TRUE(ctl);
  ASSERT_EQ(ctl->text, c.level);
  const int w = ctl->rect.right - ctl->rect.left, h = ctl->rect.bottom - ctl->rect.top;
  auto font = sim::gfx::Font::get(sim::systemFontEm(10));
  // Size bounds first, so a text that cannot fit fails here by name, not only through differing
  // pixels.
  EXPECT_LE(font->measure(c.level).width, w);
  EXPECT_LE(font->height(), h);
  // The expected picture: filled with the face colour, text drawn at 0,0, as the control must draw
  // it.
  sim::gfx::Surface want(w, h, sim::gfx::fromColorref(sim::kFaceColor));
  font->draw(want, 0, 0, c.level, 0);

  // One file per case in the temp directory, removed right after reading.
  const auto png = std::filesystem::temp_directory_path() / ("station-battery-" + std::string(c.name) + ".png");
  ASSERT_TRUE(s.ws().screenshot(png));
  auto shot = sim::gfx::readPng(png);
  std::filesystem::remove(png);
  ASSERT_TRUE(shot);
  int differ = 0;
  for (int y = 0; y < h; ++y)
    for (int x = 0; x < w; ++x) differ += (shot->get(ctl->rect.left + x, ctl->rect.top + y) & 0xFFFFFFu) != (want.get(x, y) & 0xFFFFFFu);
  EXPECT_EQ(differ, 0) << sim::utf8(c.level) << " is not drawn whole in its " << w << " x " << h << " pixels";
}

INSTANTIATE_TEST_SUITE_P(Levels, BatteryLevelPixels,
                         ::testing::Values(LevelPixelsCase{"Full", "[power]\nac_line = \"online\"\n", 5, u"100%"},
                                           LevelPixelsCase{"Unknown",
                                                           "[power]\nac_line = \"offline\"\nbattery_percent = 255\n",
                                                           1, u"255%"}),
                         [](const auto& info) { return std::string(info.param.name); });

// Through a panel that has not been calibrated yet, closing still reaches the
// caption button, as clicking a control does.
TEST(BatteryTest, CloseBeforeCalibrationReachesTheCaptionButton) {
  StationImage image;
  image.toml += "[power]\nac_line = \"offline\"\n[touch]\noffset_x = 6\noffset_y = -4\nscale_x = 1.03\nscale_y = 0.97\n";
  Station s(image);
  s.start();
  s.checkOnly({1030});
  s.pressStart();
  ASSERT_TRUE(s.waitForWindow([](const sim::WindowInfo& w) { return w.text == u"Battery test"; }));
  ASSERT_FALSE(s.dev->touch().calibrated());
  // 1.5 s lets the first tick pass before the close.
  s.sched().runFor(1500);
  ASSERT_TRUE(s.ws().closeForeground());
  s.sched().settle();
  auto box = s.ws().messageBox();
  // Without a box, the close did not reach the caption button.
  ASSERT_TRUE(box) << "the dialog is still up";
  EXPECT_EQ(box->text, u"Is batttery Ok?");
  s.answer(u"Is batttery Ok?", IDYES);
  EXPECT_EQ(s.logUtf8(), "Result\r\n\r\nBattery:OK\r\n");
}

// From 57 on battery, AC steps to 60 and then 80; pulled again, the battery's own 57 shows.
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
  // Changed between ticks; the next tick reads the new line state.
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
  // While queries fail, three ticks pass and neither texts nor bar change, even though the battery
  // now reads 12.
  s.dev->hw().setPowerQueryFails(true);
  s.dev->hw().setBatteryPercent(12);
  s.sched().runFor(3000);
  EXPECT_EQ(batteryTexts(s, &bar), std::make_pair(std::string("BATTERY"), std::string("64%")));
  EXPECT_EQ(bar, 64);
  s.dev->hw().setPowerQueryFails(false);
  s.sched().runFor(1000);
  // Once queries succeed again, the next tick shows the 12 set while they failed.
  EXPECT_EQ(batteryTexts(s, &bar), std::make_pair(std::string("BATTERY"), std::string("12%")));
}

TEST(BatteryTest, ClosedBeforeTheFirstTickStillAsks) {
  StationImage image;
  Station s(image);
  s.start();
  s.checkOnly({1030});
  s.pressStart();
  ASSERT_TRUE(s.waitForWindow([](const sim::WindowInfo& w) { return w.text == u"Battery test"; }));
  // Device time before the close; under 1000 ms after it means the question came before any tick.
  uint64_t opened = s.dev->now();
  ASSERT_TRUE(s.ws().closeForeground());
  s.sched().settle();
  EXPECT_LT(s.dev->now() - opened, 1000u);
  s.answer(u"Is batttery Ok?", IDNO);
  EXPECT_EQ(s.logUtf8(), "Result\r\n\r\nBattery:FAIL\r\n");
}

// ---------------------------------------------------------------- fit

// Every text of the station's dialogs, the template's own and those the tests
// set at run time, in its control's room as the controls draw it; and every
// 10-point dialog on the 320 x 240 screen.
TEST(StationDialogs, EveryTextFitsItsControlAndTheTenPointDialogsFitTheScreen) {
  // Texts dialog 155 sets at run time, each checked against the same control's room as its
  // template text.
  struct Later {
    int dialog, id;
    std::u16string text;
  };
  const Later later[] = {{155, 1015, u"BATTERY"}, {155, 1040, u"100%"}, {155, 1040, u"255%"}, {155, 1040, u"0%"}};
  for (const auto& [dialogId, t] : SelvixResources().dialogs) {
    SCOPED_TRACE("dialog " + std::to_string(dialogId));
    // Dialog units become pixels by the font's base units: width = cx * bu.x / 4, height = cy *
    // bu.y / 8.
    auto bu = sim::dialogBaseUnits(t.pointSize);
    auto font = sim::gfx::Font::get(sim::systemFontEm(t.pointSize));
    // Only 10-point dialogs must fit 320 x 240; the frame adds a pixel a side with DS_MODALFRAME,
    // and the caption counts only when both WS_CAPTION bits are set.
    if (t.pointSize == 10) {
      int frame = (t.style & DS_MODALFRAME) ? 1 : 0;
      int caption = (t.style & WS_CAPTION) == WS_CAPTION ? sim::kCaptionHeight : 0;
      EXPECT_LE(t.cx * bu.x / 4 + 2 * frame, 320);
      EXPECT_LE(t.cy * bu.y / 8 + caption + 2 * frame, 240);
    }
    for (const auto& it : t.items) {
      std::vector<std::u16string> texts{it.text};
      for (const auto& l : later)
        if (l.dialog == dialogId && l.id == it.id) texts.push_back(l.text);
      // For example, cx 40 with bu.x 6 gives 60 pixels.
      const int w = it.cx * bu.x / 4, h = it.cy * bu.y / 8;
      const uint32_t type = it.style & BS_TYPEMASK;
      const bool button = sim::lower(it.cls) == u"button";
      // Group boxes lose 10 pixels, check boxes lose the box (11 pixels, less when shorter) plus
      // 3, other buttons 4; a 60 x 8 check box leaves 60 - 8 - 3 = 49.
      int room = w;
      if (button && type == BS_GROUPBOX) room = w - 10;
      else if (button && (type == BS_AUTOCHECKBOX || type == BS_CHECKBOX)) room = w - std::min(11, h) - 3;
      else if (button) room = w - 4;
      for (const auto& text : texts) {
        if (text.empty()) continue;
        EXPECT_LE(font->measure(text).width, room) << "\"" << sim::utf8(text) << "\" in control " << it.id;
        // Group box text is checked for width only.
        if (!(button && type == BS_GROUPBOX)) {
          EXPECT_LE(font->height(), h) << sim::utf8(text);
        }
      }
    }
  }
}

}  // namespace
}  // namespace station_test
