// The desktop shell and navigation stand-ins the launcher starts.
#include "launcher_fixture.h"
#include "platform/sim/timeconv.h"

namespace lt {
namespace {

// Pixels of the clock corner of the taskbar.
std::vector<uint32_t> ClockPixels(sim::Device& d) {
  // Returns only raw pixel values, so the tests below can only tell that the corner changed, not
  // what time it shows.
  std::vector<uint32_t> v;
  int w = d.windows().width(), h = d.windows().height();
  // A 58 by 18 pixel block, 2 pixels in from the right edge and 4 up from the bottom.
  for (int y = h - 22; y < h - 4; ++y)
    for (int x = w - 60; x < w - 2; ++x) v.push_back(d.windows().screenPixel(x, y));
  return v;
}

TEST(Desktop, ShowsATaskbarClockThatFollowsTheDeviceClock) {
  TestImage img;
  // The start at 09:00:30 puts the minute change 30 s into the run: at 20 s it is still 09:00, and
  // at 35 s it is 09:01.
  img.toml("[clock]\nstart = 2024-06-03T09:00:30\n").program("\\Windows\\explorer.exe", "explorer");
  auto d = img.boot();
  uint32_t err = 0;
  sim::Process* p = d->startProcess(u"\\Windows\\explorer.exe", u"", err);
  ASSERT_NE(p, nullptr);
  d->sched().settle();
  auto wins = d->windows().topLevelWindows();
  ASSERT_FALSE(wins.empty());
  EXPECT_TRUE(wins[0].visible);
  EXPECT_EQ(wins[0].rect.right - wins[0].rect.left, d->windows().width());
  auto at0900 = ClockPixels(*d);
  d->sched().runFor(20000);  // still 09:00
  EXPECT_EQ(ClockPixels(*d), at0900);
  d->sched().runFor(15000);  // 09:01
  auto at0901 = ClockPixels(*d);
  EXPECT_NE(at0901, at0900);
  // The operator sets the clock: the desktop shows it within a second.
  SYSTEMTIME st{2024, 6, 1, 3, 18, 45, 0, 0};
  int64_t ticks = 0;
  sim::systemTimeToTicks(st, ticks);
  d->setLocalTicks(ticks);
  d->poke();
  d->sched().runFor(1000);
  EXPECT_NE(ClockPixels(*d), at0901);
  EXPECT_FALSE(p->exited);  // runs until power-off
}

TEST(NavigationApp, FullScreenWithItsNameAndAnExitButtonThatEndsIt) {
  TestImage img;
  // version.txt ends in CR LF, which the title leaves out.
  img.program("\\AppFlash\\KVAP01\\Shell.exe", "navapp").file("\\AppFlash\\KVAP01\\version.txt", "3.1\r\n");
  auto d = img.boot();
  uint32_t err = 0;
  sim::Process* p = d->startProcess(u"\\AppFlash\\KVAP01\\Shell.exe", u"", err);
  ASSERT_NE(p, nullptr);
  d->sched().settle();
  auto fg = d->windows().foreground();
  ASSERT_TRUE(fg.has_value());
  EXPECT_EQ(fg->text, u"Navigation 3.1");
  EXPECT_EQ(fg->rect.right - fg->rect.left, d->windows().width());
  EXPECT_EQ(fg->rect.bottom - fg->rect.top, d->windows().height());
  ASSERT_EQ(fg->controls.size(), 1u);
  EXPECT_EQ(fg->controls[0].text, u"Exit");
  // A minute of device time without an exit, so only the button click below ends the program.
  d->sched().runFor(60000);
  EXPECT_FALSE(p->exited);
  ASSERT_TRUE(d->windows().clickControl(fg->controls[0].id));
  d->sched().runUntil([p] { return p->exited; }, 1000);
  EXPECT_TRUE(p->exited);
  EXPECT_EQ(p->exitCode, 0u);
}

}  // namespace
}  // namespace lt
