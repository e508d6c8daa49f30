// Touch calibration through the core library, then the drawing check.
#include "station_fixture.h"

#include <nlohmann/json.hpp>

#include "platform/sim/catalog.h"

namespace station_test {
namespace {

// A library with no calibration entry.
sim::RegisterLibrary plainLibrary{{"plainlib", {}}};

bool isDrawCheck(const sim::WindowInfo& w) {
  int found = 0;
  for (auto& c : w.controls) found += c.id == 1027 || c.id == 1014;
  return w.process == "Selvix.exe" && found == 2;
}

struct NoEntryCase {
  const char* name;
  std::function<void(StationImage&)> setup;
};
void PrintTo(const NoEntryCase& c, std::ostream* os) { *os << c.name; }
class CalibrationUnavailable : public ::testing::TestWithParam<NoEntryCase> {};

TEST_P(CalibrationUnavailable, FailsWithOneLineAndNoWindow) {
  StationImage image;
  GetParam().setup(image);
  Station s(image);
  s.start();
  s.checkOnly({1002});
  auto before = s.ws().topLevelWindows().size();
  s.pressStart();
  size_t most = before;
  s.runUntil([&] {
    most = std::max(most, s.ws().topLevelWindows().size());
    return s.workerThreads() == 0;
  });
  EXPECT_EQ(most, before);
  EXPECT_TRUE(s.dev->trace().find("MessageBoxW").empty());
  EXPECT_EQ(s.logUtf8(), "Result\r\n\r\nCalibration:FAIL\r\n");
}

INSTANTIATE_TEST_SUITE_P(
    Library, CalibrationUnavailable,
    ::testing::Values(NoEntryCase{"Missing", [](StationImage& i) {
                                    std::filesystem::remove(i.img.host("\\Windows\\Coredll.dll"));
                                  }},
                      NoEntryCase{"WithoutTouchCalibrate",
                                  [](StationImage& i) { i.img.library("\\Windows\\Coredll.dll", "plainlib"); }},
                      NoEntryCase{"NotALibrary",
                                  [](StationImage& i) { i.img.file("\\Windows\\Coredll.dll", "MZ not ours"); }}),
    [](const auto& info) { return std::string(info.param.name); });

// Walks the station to the drawing check, the calibration taps landing on the crosses.
void toDrawCheck(Station& s) {
  s.start();
  s.checkOnly({1002});
  s.pressStart();
  s.tapCrosses();
  ASSERT_TRUE(s.waitForWindow(isDrawCheck));
}

bool red(Station& s, int x, int y) { return s.pixel(x, y) == 0xFF0000u; }

TEST(DrawCheck, ADragLeavesTwoByTwoRedDotsWhereThePenWent) {
  StationImage image;
  Station s(image);
  toDrawCheck(s);
  auto dlg = s.ws().foreground();
  RECT c = dlg->client;
  int x0 = c.left + 20, y0 = c.top + 20;
  s.ws().penDown(x0, y0);
  // Quarter pixels: +7 lies on pixel +1 (toward zero), +40 on +10.
  s.ws().penMove(x0 + 10, y0 + 10, {{x0 * 4 + 7, y0 * 4 + 7}, {(x0 + 10) * 4 + 3, (y0 + 10) * 4}});
  s.ws().penUp(x0 + 10, y0 + 10);
  s.sched().runFor(100);  // each move message ends in a 25 ms pause
  for (auto [x, y] : std::vector<std::pair<int, int>>{{x0 + 1, y0 + 1}, {x0 + 10, y0 + 10}})
    for (int dy = 0; dy < 2; ++dy)
      for (int dx = 0; dx < 2; ++dx) EXPECT_TRUE(red(s, x + dx, y + dy)) << x + dx << "," << y + dy;
  EXPECT_FALSE(red(s, x0 + 3, y0 + 1));
  EXPECT_FALSE(red(s, x0, y0));  // the dots are not joined, and 7/4 is not rounded down to 1 below
  EXPECT_FALSE(red(s, x0 + 5, y0 + 5));

  ASSERT_TRUE(s.ws().clickControl(1027));  // Clear
  s.sched().runFor(100);  // each move message ends in a 25 ms pause
  EXPECT_FALSE(red(s, x0 + 1, y0 + 1));
  EXPECT_FALSE(red(s, x0 + 10, y0 + 10));
}

// The pen crosses a pixel every 10 ms while each move message ends in a 25 ms
// pause: the window system keeps one move queued and hands the samples in
// between over with it, so the trail keeps up and "Exit" is not stuck behind a
// backlog of moves.
TEST(DrawCheck, AStrokesTrailIsCompleteWhenExitActsAtOnce) {
  StationImage image;
  Station s(image);
  toDrawCheck(s);
  RECT c = s.ws().foreground()->client;
  const int x0 = c.left + 20, y0 = c.top + 20, length = 80;
  s.ws().penDown(x0, y0);
  for (int i = 1; i <= length; ++i) {
    std::vector<POINT> samples;
    for (int q = 1; q <= 4; ++q) samples.push_back({(x0 + i - 1) * 4 + q, y0 * 4});
    s.ws().penMove(x0 + i, y0, samples);
    s.sched().runFor(10);
  }
  s.ws().penUp(x0 + length, y0);
  s.sched().settle();

  auto trailComplete = [&] {
    for (int x = x0; x <= x0 + length + 1; ++x)
      if (!red(s, x, y0) || !red(s, x, y0 + 1)) return false;
    return true;
  };
  ASSERT_TRUE(s.ws().clickControl(1014));  // Exit
  const uint64_t tapped = s.dev->now();
  // The last look at the surface before it goes.
  bool completeAtExit = false;
  ASSERT_TRUE(s.runUntil(
      [&] {
        auto f = s.ws().foreground();
        if (f && isDrawCheck(*f)) completeAtExit = trailComplete();
        return s.ws().messageBox().has_value();
      },
      5000));
  EXPECT_LE(s.dev->now() - tapped, 50u);
  EXPECT_TRUE(completeAtExit);
  s.answer(u"Is calibration OK?", IDYES);
  EXPECT_EQ(s.logUtf8(), "Result\r\n\r\nCalibration:OK\r\n");
}

// Toward zero, not down: a sample at quarter pixel -3 is pixel 0.
TEST(DrawCheck, NegativeQuarterPixelsTruncateTowardZero) {
  // A screen the drawing surface fills exactly, so that its client starts at screen pixel 0.
  StationImage image;
  image.toml += "[screen]\nwidth = 298\nheight = 225\n";
  Station s(image);
  toDrawCheck(s);
  RECT c = s.ws().foreground()->client;
  ASSERT_EQ(c.left, 0);
  ASSERT_EQ(c.top, 0);
  s.ws().penDown(5, 5);
  s.ws().penMove(5, 5, {{-3, -3}});
  s.ws().penUp(5, 5);
  s.sched().runFor(100);  // each move message ends in a 25 ms pause
  // -3 / 4 toward zero is pixel 0, so the dot covers 0..1; read as -1 it would cover only pixel 0.
  EXPECT_TRUE(red(s, 0, 0));
  EXPECT_TRUE(red(s, 1, 1));
  EXPECT_FALSE(red(s, 5, 5));
}

class DrawCheckVerdict : public ::testing::TestWithParam<std::pair<int, const char*>> {};

TEST_P(DrawCheckVerdict, ExitThenTheAnswerGivesTheLine) {
  StationImage image;
  Station s(image);
  toDrawCheck(s);
  ASSERT_TRUE(s.ws().clickControl(1014));
  s.answer(u"Is calibration OK?", GetParam().first);
  EXPECT_EQ(s.logUtf8(), std::string("Result\r\n\r\n") + GetParam().second);
  auto loads = s.dev->trace().find("LoadLibraryW");
  ASSERT_EQ(loads.size(), 1u);
  EXPECT_EQ(loads[0]["name"], "\\Windows\\Coredll.dll");
  EXPECT_EQ(s.dev->trace().find("FreeLibrary").size(), 1u);
}

INSTANTIATE_TEST_SUITE_P(Answers, DrawCheckVerdict,
                         ::testing::Values(std::make_pair(IDYES, "Calibration:OK\r\n"),
                                           std::make_pair(IDNO, "Calibration:FAIL\r\n")),
                         [](const auto& info) { return std::string(info.param.first == IDYES ? "Yes" : "No"); });

// A panel with an error puts the pen off the mark until the calibration has
// been done; the calibration is kept in the registry.
TEST(TouchCalibration, CorrectsThePanelsErrorAndKeepsItInTheRegistry) {
  StationImage image;
  image.toml += "[touch]\noffset_x = 6\noffset_y = -4\nscale_x = 1.05\nscale_y = 0.95\n";
  Station s(image);
  auto& panel = s.dev->touch();
  POINT before = panel.report({400, 400});
  EXPECT_NE(before.x, 400);
  toDrawCheck(s);
  EXPECT_TRUE(panel.calibrated());
  for (POINT q : {POINT{0, 0}, POINT{400, 400}, POINT{1276, 956}, POINT{640, 100}}) {
    POINT p = panel.report(q);
    EXPECT_NEAR(p.x, q.x, 2) << q.x;
    EXPECT_NEAR(p.y, q.y, 2) << q.y;
  }
  // A dot drawn after calibration lies under the pen.
  RECT c = s.ws().foreground()->client;
  int x = c.left + 30, y = c.top + 30;
  s.ws().penDown(x, y);
  s.ws().penMove(x, y);
  s.ws().penUp(x, y);
  s.sched().runFor(100);  // each move message ends in a 25 ms pause
  EXPECT_TRUE(red(s, x, y));

  std::u16string stored;
  testimg::runOnDevice(*s.dev, [&] {
    HKEY k = nullptr;
    if (RegOpenKeyExW(HKEY_LOCAL_MACHINE, u"HARDWARE\\DEVICEMAP\\TOUCH", 0, 0, &k) != ERROR_SUCCESS) return 1u;
    WCHAR buf[128] = {};
    DWORD type = 0, size = sizeof buf;
    if (RegQueryValueExW(k, u"CalibrationData", nullptr, &type, reinterpret_cast<BYTE*>(buf), &size) ==
            ERROR_SUCCESS &&
        type == REG_SZ)
      stored = buf;
    RegCloseKey(k);
    return 0u;
  });
  EXPECT_EQ(stored, panel.calibrationData());
  sim::TouchPanel again(*s.dev);
  ASSERT_TRUE(again.loadCalibrationData(stored, 320, 240));
  EXPECT_NEAR(again.report({400, 400}).x, 400, 2);
}

TEST(TouchCalibration, TapsBesideTheCrossesLeaveThePanelsErrorInPlace) {
  StationImage image;
  image.toml += "[touch]\noffset_x = 6\noffset_y = 4\n";
  Station s(image);
  s.start();
  s.checkOnly({1002});
  s.pressStart();
  // Tapped where the uncalibrated pen would land on each cross, the fit keeps the error.
  for (int i = 0; i < 5; ++i) {
    s.runUntil([&] { return s.dev->touch().activeCross().has_value(); }, 10000);
    auto p = s.dev->touch().activeCross();
    ASSERT_TRUE(p);
    s.ws().tap(p->x - 6, p->y - 4);
    s.sched().settle();
  }
  ASSERT_TRUE(s.waitForWindow(isDrawCheck));
  RECT c = s.ws().foreground()->client;
  int x = c.left + 30, y = c.top + 30;
  s.ws().penDown(x, y);
  s.ws().penMove(x, y);
  s.ws().penUp(x, y);
  s.sched().runFor(100);  // each move message ends in a 25 ms pause
  EXPECT_TRUE(red(s, x + 6, y + 4));
  EXPECT_FALSE(red(s, x, y));
}

TEST(TouchCalibration, CrossesAreShownOneAtATimeAtTheirPoints) {
  auto pts = sim::TouchPanel::crossPoints(320, 240);
  EXPECT_EQ(pts[0].x, 160);
  EXPECT_EQ(pts[0].y, 120);
  StationImage image;
  Station s(image);
  s.start();
  s.checkOnly({1002});
  s.pressStart();
  for (int i = 0; i < 5; ++i) {
    s.runUntil([&] { return s.dev->touch().activeCross().has_value(); }, 10000);
    auto p = s.dev->touch().activeCross();
    ASSERT_TRUE(p);
    EXPECT_EQ(p->x, pts[i].x);
    EXPECT_EQ(p->y, pts[i].y);
    // The cross is drawn in black on white at its point.
    EXPECT_EQ(s.pixel(p->x, p->y), 0x000000u);
    EXPECT_EQ(s.pixel(p->x + 30, p->y + 30 > 239 ? p->y - 30 : p->y + 30), 0xFFFFFFu);
    s.ws().tap(p->x, p->y);
    s.sched().settle();
  }
  EXPECT_FALSE(s.dev->touch().activeCross());
  EXPECT_TRUE(s.waitForWindow(isDrawCheck));
}

}  // namespace
}  // namespace station_test

namespace station_test {
namespace {

TEST(TouchCalibration, IsKeptAcrossABoot) {
  StationImage image;
  image.toml += "[touch]\noffset_x = -5\noffset_y = 7\nscale_x = 0.9\n";
  Station s(image);
  s.start();
  s.checkOnly({1002});
  s.pressStart();
  s.tapCrosses();
  ASSERT_TRUE(s.dev->touch().calibrated());
  s.dev.reset();
  auto again = image.img.boot();
  POINT p = again->touch().report({800, 600});
  EXPECT_TRUE(again->touch().calibrated());
  EXPECT_NEAR(p.x, 800, 2);
  EXPECT_NEAR(p.y, 600, 2);
}

}  // namespace
}  // namespace station_test
