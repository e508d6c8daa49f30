// The test station's main dialog and runner, driven on a simulated device.
#include "station_fixture.h"

#include <nlohmann/json.hpp>

#include "platform/sim/hardware.h"

namespace station_test {
namespace {

constexpr int kBoxes[] = {1000, 1001, 1002, 1003, 1004, 1005, 1020, 1030};

TEST(StationShell, StartsWithTheHeaderAndEveryVisibleBoxTicked) {
  StationImage image;
  Station s(image);
  s.start();
  auto dlg = s.mainDialog();
  ASSERT_TRUE(dlg);
  EXPECT_EQ(s.logUtf8(), "Result\r\n\r\n");
  for (int id : kBoxes) {
    auto c = s.control(id);
    ASSERT_TRUE(c) << id;
    EXPECT_EQ(c->check, BST_CHECKED) << id;
    EXPECT_TRUE(c->visible) << id;
  }
  auto bt = s.control(1021);
  ASSERT_TRUE(bt);
  EXPECT_FALSE(bt->visible);
  EXPECT_EQ(bt->check, BST_UNCHECKED);
  EXPECT_TRUE(dlg->topmost);
  EXPECT_EQ(sim::utf8(s.control(1007)->text), "Start test");
  EXPECT_EQ(sim::utf8(s.control(1014)->text), "GPS Test");
  EXPECT_FALSE(s.control(1012)->enabled);
}

struct ScreenCase {
  int w, h;
};
void PrintTo(const ScreenCase& c, std::ostream* os) { *os << c.w << "x" << c.h; }
class StationScreen : public ::testing::TestWithParam<ScreenCase> {};

TEST_P(StationScreen, MainDialogCoversTheWholeScreen) {
  StationImage image;
  image.toml += "[screen]\nwidth = " + std::to_string(GetParam().w) + "\nheight = " + std::to_string(GetParam().h) +
                "\n";
  Station s(image);
  s.start();
  auto dlg = s.mainDialog();
  ASSERT_TRUE(dlg);
  EXPECT_EQ(dlg->rect.left, 0);
  EXPECT_EQ(dlg->rect.top, 0);
  EXPECT_EQ(dlg->rect.right, GetParam().w);
  EXPECT_EQ(dlg->rect.bottom, GetParam().h);
}

INSTANTIATE_TEST_SUITE_P(Sizes, StationScreen, ::testing::Values(ScreenCase{320, 240}, ScreenCase{480, 272},
                                                                  ScreenCase{640, 480}, ScreenCase{240, 320}),
                         [](const auto& info) { return ::testing::PrintToString(info.param); });

// Whether the taskbar window is there and visible (class names match without regard to case).
bool taskbarVisible(Station& s) {
  for (auto& w : s.ws().topLevelWindows()) {
    std::string cls = sim::utf8(w.cls);
    for (auto& ch : cls) ch = static_cast<char>(toupper(static_cast<unsigned char>(ch)));
    if (cls == "HHTASKBAR") return w.visible;
  }
  return false;
}

TEST(StationShell, HidesTheTaskbarAndShowsItAgainWhenClosedByTheCaptionButton) {
  StationImage image;
  image.toml += "[screen]\ntaskbar = true\n";
  Station s(image);
  ASSERT_TRUE(taskbarVisible(s));
  s.start();
  EXPECT_FALSE(taskbarVisible(s));
  ASSERT_TRUE(s.ws().closeForeground());
  s.runUntil([&] { return s.ended(); });
  EXPECT_TRUE(s.ended());
  EXPECT_TRUE(taskbarVisible(s));
}

TEST(StationShell, AllYesGivesTheEightLinesInOrder) {
  StationImage image;
  Station s(image);
  s.start();
  s.pressStart();
  auto boxes = s.operate();
  EXPECT_EQ(s.logUtf8(),
            "Result\r\n\r\nCalibration:OK\r\nBrightness:OK\r\nDisplay:OK\r\nKey:OK\r\nVoice:OK\r\nGPS:OK\r\n"
            "SD:OK\r\nBattery:OK\r\n");
  std::vector<std::string> expected = {
      "Calibrate|Is calibration OK?", "Test backlight|Is lcd bright ?", "TestDisplay|Are you look?",
      "Test Key|Are all keys good  ?", "Voice|Are you hear?",           "GPS|Is gps oK ?",
      "SD/MMC|Please put the SD card in the socket", "SD/MMC|SD/MMC:OK", "Battery|Is batttery Ok?"};
  EXPECT_EQ(boxes, expected);
  for (auto& r : s.dev->trace().find("MessageBoxW")) {
    std::string caption = r["caption"].get<std::string>();
    EXPECT_EQ(r["flags"].get<uint32_t>(), caption == "SD/MMC" ? 0x40u : 0x24u) << caption;
  }
}

TEST(StationShell, EveryBoxClearedAddsNothing) {
  StationImage image;
  Station s(image);
  s.start();
  s.checkOnly({});
  s.pressStart();
  auto boxes = s.operate();
  EXPECT_TRUE(boxes.empty());
  EXPECT_EQ(s.logUtf8(), "Result\r\n\r\n");
}

struct VerdictCase {
  int box;
  const char16_t* caption;
  const char* failLine;
};
// Named by the test's own name in its result line.
std::string verdictName(const VerdictCase& c) {
  std::string line = c.failLine;
  return line.substr(0, line.find(':'));
}
void PrintTo(const VerdictCase& c, std::ostream* os) { *os << verdictName(c); }
class StationVerdict : public ::testing::TestWithParam<VerdictCase> {};

// No to one question fails that test alone; the run goes on to the battery.
TEST_P(StationVerdict, NoGivesThatTestsFailLineAndTheRunGoesOn) {
  const auto& c = GetParam();
  StationImage image;
  Station s(image);
  s.start();
  s.checkOnly({c.box, 1030});
  s.pressStart();
  s.operate({{c.caption, IDNO}});
  std::string expected = std::string("Result\r\n\r\n") + c.failLine + (c.box == 1030 ? "" : "Battery:OK\r\n");
  EXPECT_EQ(s.logUtf8(), expected);
}

INSTANTIATE_TEST_SUITE_P(
    Questions, StationVerdict,
    ::testing::Values(VerdictCase{1002, u"Calibrate", "Calibration:FAIL\r\n"},
                      VerdictCase{1000, u"Test backlight", "Brightness:FAIL\r\n"},
                      VerdictCase{1001, u"TestDisplay", "Display:FAIL\r\n"},
                      VerdictCase{1003, u"Test Key", "Key:FAIL\r\n"}, VerdictCase{1004, u"Voice", "Voice:FAIL\r\n"},
                      VerdictCase{1005, u"GPS", "GPS:FAIL\r\n"}, VerdictCase{1030, u"Battery", "Battery:FAIL\r\n"}),
    [](const auto& info) { return verdictName(info.param); });

TEST(StationShell, TwoRunsShareOneHeader) {
  StationImage image;
  Station s(image);
  s.start();
  s.checkOnly({1004, 1005});
  s.pressStart();
  s.operate();
  s.pressStart();
  s.operate({{u"Voice", IDNO}});
  EXPECT_EQ(s.logUtf8(), "Result\r\n\r\nVoice:OK\r\nGPS:OK\r\nVoice:FAIL\r\nGPS:OK\r\n");
}

TEST(StationShell, StartPressedDuringARunStartsNoSecondRunner) {
  StationImage image;
  Station s(image);
  s.start();
  s.checkOnly({1000});
  s.pressStart();
  s.sched().runFor(200);  // in the middle of the backlight sweep
  ASSERT_EQ(s.workerThreads(), 1);
  s.pressStart();
  EXPECT_EQ(s.workerThreads(), 1);
  s.operate();
  EXPECT_EQ(s.logUtf8(), "Result\r\n\r\nBrightness:OK\r\n");
  EXPECT_EQ(s.dev->trace().find("MessageBoxW").size(), 1u);
  // Once that runner has ended, Start runs again.
  s.pressStart();
  s.operate();
  EXPECT_EQ(s.logUtf8(), "Result\r\n\r\nBrightness:OK\r\nBrightness:OK\r\n");
}

// The viewer would block the user-interface thread while the runner waits on
// the log, under the topmost main dialog: nothing could be tapped any more.
TEST(StationShell, GpsTestPressedDuringARunChangesNothing) {
  StationImage image;
  Station s(image);
  s.start();
  s.checkOnly({1000});
  s.pressStart();
  s.sched().runFor(200);  // in the middle of the backlight sweep
  ASSERT_EQ(s.workerThreads(), 1);
  ASSERT_TRUE(s.ws().clickControl(1014));
  s.sched().settle();
  EXPECT_FALSE(s.viewerRunning());
  s.answer(u"Is lcd bright ?", IDYES);
  s.runUntil([&] { return s.workerThreads() == 0; });
  EXPECT_EQ(s.logUtf8(), "Result\r\n\r\nBrightness:OK\r\n");
  EXPECT_TRUE(s.dev->trace().find("ShellExecuteEx").empty());
  // Outside a run the button starts the viewer again.
  ASSERT_TRUE(s.ws().clickControl(1014));
  s.sched().settle();
  EXPECT_TRUE(s.viewerRunning());
}

// Each box is read just before its own test: clearing Battery during the
// backlight sweep drops the battery test from that run.
TEST(StationShell, ABoxClearedDuringTheRunTakesEffectInThatRun) {
  StationImage image;
  Station s(image);
  s.start();
  s.checkOnly({1000, 1030});
  s.pressStart();
  s.sched().runFor(300);
  s.setCheck(1030, false);
  s.operate();
  EXPECT_EQ(s.logUtf8(), "Result\r\n\r\nBrightness:OK\r\n");
}

// The answer to the prompt that a close during the sweep still brings must not
// vanish with the dialog: the line stands in the log on screen, and only then
// does the station end. Start and GPS Test do nothing while it closes.
TEST(StationShell, ClosingDuringTheSweepShowsTheBrightnessLineBeforeTheStationEnds) {
  StationImage image;
  Station s(image);
  s.start();
  s.checkOnly({1000, 1004});
  s.pressStart();
  s.sched().runFor(300);  // backlight sweep
  ASSERT_TRUE(s.ws().closeForeground());
  s.sched().settle();
  s.answer(u"Is lcd bright ?", IDNO);
  ASSERT_TRUE(s.mainDialog()) << "the station ended in the same instant as the answer";
  EXPECT_EQ(s.logUtf8(), "Result\r\n\r\nBrightness:FAIL\r\n");
  auto log = s.control(1012);
  ASSERT_TRUE(log);
  // The line is painted: the log's lower lines hold dark text.
  int dark = 0;
  for (int y = log->rect.top + (log->rect.bottom - log->rect.top) / 4; y < log->rect.bottom; ++y)
    for (int x = log->rect.left + 2; x < log->rect.right - 2; ++x) dark += (s.pixel(x, y) & 0xFF) < 0x80;
  EXPECT_GT(dark, 20);
  ASSERT_TRUE(s.ws().clickControl(1007));
  ASSERT_TRUE(s.ws().clickControl(1014));
  s.sched().settle();
  EXPECT_EQ(s.workerThreads(), 0);
  EXPECT_FALSE(s.viewerRunning());
  EXPECT_TRUE(s.runUntil([&] { return s.ended(); }, 5000));
  EXPECT_EQ(s.dev->trace().find("MessageBoxW").size(), 1u);
  EXPECT_TRUE(s.dev->problems.empty()) << s.dev->problems.front();
}

TEST(StationShell, ClosingDuringATestEndsAfterThatTestsLineWithTheTaskbarShown) {
  StationImage image;
  image.toml += "[screen]\ntaskbar = true\n";
  Station s(image);
  s.start();
  s.checkOnly({1000, 1004});
  // What the log holds as the runner ends, before the dialog goes.
  std::optional<std::string> logAtRunnerEnd;
  s.dev->onThreadExit.push_back([&](sim::SimThread* t) {
    if (t->proc && t != t->proc->mainThread && t->proc->image && t->proc->image->name == "Selvix" && s.mainDialog())
      logAtRunnerEnd = s.logUtf8();
  });
  s.pressStart();
  s.sched().runFor(300);  // backlight sweep: the main dialog is the foreground
  auto f = s.ws().foreground();
  ASSERT_TRUE(f);
  ASSERT_EQ(f->text, u"Hardware Test(Version :2.3)");
  ASSERT_TRUE(s.ws().closeForeground());
  s.sched().settle();
  EXPECT_FALSE(s.ended());
  // The runner finishes the test it is in while the dialog and its log still
  // live; the run stops there and the program ends.
  auto box = s.waitForBox();
  ASSERT_TRUE(box);
  EXPECT_EQ(box->text, u"Is lcd bright ?");
  ASSERT_TRUE(s.mainDialog());
  EXPECT_EQ(box->owner, s.mainDialog()->hwnd);
  s.ws().answerMessageBox(IDYES);
  s.runUntil([&] { return s.ended(); });
  EXPECT_TRUE(s.ended());
  EXPECT_TRUE(taskbarVisible(s));
  EXPECT_TRUE(s.dev->problems.empty()) << s.dev->problems.front();
  EXPECT_EQ(s.dev->trace().find("MessageBoxW").size(), 1u);
  EXPECT_EQ(logAtRunnerEnd, "Result\r\n\r\nBrightness:OK\r\n");
}

}  // namespace
}  // namespace station_test
