// The boot sequence on a device: what the launcher starts, when, and what it
// shows when there is nothing to start.
#include "notify.h"
#include "pkfuncs.h"
#include "launcher_fixture.h"

#include <nlohmann/json.hpp>
#include "platform/sim/fs.h"

namespace lt {
namespace {

// Appended to the store TOML to boot with the card slot empty; with it, each card wait runs its
// full second.
const char* kNoCard = "\n[card]\ninserted = false\n";
// Both texts are compared exactly, spaces and line break included, with what the launcher puts in
// its message box.
const std::u16string kNoApp = u"Not found Application! \n Please install it from SD/MMC.";
const std::u16string kNoPath = u"Not found valid application path!";

// One row of WhatStarts. setup adds programs and files to the image before it is booted, started
// lists the paths of the successful CreateProcessW calls in order, and extraToml is appended after
// the store configuration.
struct StartCase {
  const char* name;
  std::function<void(LauncherImage&)> setup;
  std::vector<std::string> started;
  std::string extraToml = "";
};

// Lets gtest print a failing case by its name alone instead of dumping the struct's bytes.
void PrintTo(const StartCase& c, std::ostream* os) { *os << c.name; }

class WhatStarts : public ::testing::TestWithParam<StartCase> {};

// The whole started list is compared, so a second start, such as a fallback after the application,
// fails the case just as a wrong program does. Exit code 0 and no message box are required in
// every row.
TEST_P(WhatStarts, TheLauncherStartsOneProgramAndEnds) {
  const StartCase& c = GetParam();
  LauncherImage li(c.extraToml);
  // setup has to run before LauncherRun, because the constructor boots the image and later changes
  // are not seen.
  c.setup(li);
  LauncherRun run(li.img);
  run.start();
  ASSERT_TRUE(run.finished());
  EXPECT_EQ(run.started(), c.started);
  EXPECT_EQ(run.launcher->exitCode, 0u);
  EXPECT_FALSE(run.box().has_value());
}

// Each row is named after its name field, so a failure reads as WhatStarts/<name>.
INSTANTIATE_TEST_SUITE_P(
    Launcher, WhatStarts,
    ::testing::Values(
        StartCase{"ApplicationShellExe", [](LauncherImage& l) { l.app("KVAP01").selvix(); },
                  {"\\AppFlash\\KVAP01\\Shell.exe"}},
        StartCase{"FileSkippedDirectoryChosen",
                  [](LauncherImage& l) {
                    l.app("KVAP01");
                    // Plain files at the top of \AppFlash, even one named like an application
                    // folder, are passed over; only the KVAP01 directory gives the program.
                    l.img.file("\\AppFlash\\VIZAV.txt", "x").file("\\AppFlash\\KVAP00.exe", "x");
                  },
                  {"\\AppFlash\\KVAP01\\Shell.exe"}},
        StartCase{"LowerCaseDirectoryNotChosen", [](LauncherImage& l) { l.app("kvap01").selvix(); },
                  {"\\Windows\\Selvix.exe"}},
        StartCase{"FirstDirectoryWithoutProgramFallsBackToTestStation",
                  [](LauncherImage& l) {
                    // KVAP01 exists but holds no program, while KVAP02 has one. Because the Selvix
                    // fallback is expected, the search stops at the first application directory
                    // and does not go on to KVAP02.
                    l.img.dir("\\AppFlash\\KVAP01");
                    l.app("KVAP02").selvix();
                  },
                  {"\\Windows\\Selvix.exe"}},
        StartCase{"ShellCfgNamesTheProgram",
                  [](LauncherImage& l) {
                    // shell.cfg holds only the UTF-16LE name, with no byte-order mark and no line
                    // end. That name replaces the default Shell.exe, and the file really exists
                    // under that name.
                    l.app("KVAP01", "lt-ends", "Nav.exe").selvix();
                    l.img.file("\\AppFlash\\KVAP01\\shell.cfg", TestImage::utf16le(u"Nav.exe"));
                  },
                  {"\\AppFlash\\KVAP01\\Nav.exe"}},
        StartCase{"ShellCfgTakenAsItStands",
                  [](LauncherImage& l) {
                    l.app("KVAP01").selvix();
                    // The mark and the CR LF are kept as part of the name, so no program with that
                    // name is found, even though Shell.exe is present, and the fallback runs.
                    l.img.file("\\AppFlash\\KVAP01\\shell.cfg", TestImage::utf16le(u"\uFEFFShell.exe\r\n"));
                  },
                  {"\\Windows\\Selvix.exe"}},
        StartCase{"ShellCfgNameFillingTheBufferIsRefused",
                  [](LauncherImage& l) {
                    l.app("KVAP01").selvix();
                    // A 260-character name is refused outright rather than cut short, and the
                    // launcher falls back to Selvix.
                    l.img.file("\\AppFlash\\KVAP01\\shell.cfg", TestImage::utf16le(std::u16string(260, u'a')));
                  },
                  {"\\Windows\\Selvix.exe"}},
        StartCase{"ProgramPathLongerThanLaunchPathIsRefused",
                  [](LauncherImage& l) {
                    // The full path is 17 characters of "\AppFlash\KVAP01\" plus 115 + 4 = 136.
                    // The program is put on the image, so Selvix starts because the path is
                    // refused, not because the file is missing.
                    std::u16string name = std::u16string(115, u'n') + u".exe";
                    l.app("KVAP01", "lt-ends", sim::utf8(name)).selvix();
                    l.img.file("\\AppFlash\\KVAP01\\shell.cfg", TestImage::utf16le(name));
                  },
                  {"\\Windows\\Selvix.exe"}},
        StartCase{"EmptyDesktopMarkerIgnored",
                  [](LauncherImage& l) {
                    l.app("KVAP01");
                    // An empty marker on the card does not send the boot to the desktop; compare
                    // MarkerWithContents below.
                    l.img.file("\\SDMMC\\KVGo2CE.bld", "");
                  },
                  {"\\AppFlash\\KVAP01\\Shell.exe"}},
        StartCase{"VendorLibraryMissing",
                  [](LauncherImage& l) {
                    l.app("KVAP01");
                    // The library file is deleted from the host tree after the image was set up,
                    // so the device boots without it and the boot goes on to the application.
                    std::filesystem::remove(l.img.host("\\Windows\\Korvane.dll"));
                  },
                  {"\\AppFlash\\KVAP01\\Shell.exe"}},
        StartCase{"VendorAnswersZero", [](LauncherImage& l) { l.app("KVAP01"); }, {"\\AppFlash\\KVAP01\\Shell.exe"},
                  "\n[vendor]\ngoto_ce = 0\n"},
        // A library without the export is not asked, whatever it would have said.
        StartCase{"VendorLibraryWithoutGotoCE", [](LauncherImage& l) { l.app("KVAP01"); },
                  {"\\AppFlash\\KVAP01\\Shell.exe"}, "\n[vendor]\nhas_goto_ce = false\ngoto_ce = 1\n"}),
    [](const ::testing::TestParamInfo<StartCase>& i) { return std::string(i.param.name); });

// The refusals say why on the debug output.
TEST(LauncherSearch, RefusedNamesWriteADebugLine) {
  // Same setup as ShellCfgNameFillingTheBufferIsRefused, checked here for the reason it writes
  // rather than for the program started.
  LauncherImage li;
  li.app("KVAP01").selvix();
  li.img.file("\\AppFlash\\KVAP01\\shell.cfg", TestImage::utf16le(std::u16string(260, u'a')));
  LauncherRun run(li.img);
  run.start();
  ASSERT_TRUE(run.finished());
  auto lines = run.debugLines();
  EXPECT_TRUE(std::any_of(lines.begin(), lines.end(), [](const std::string& l) {
    // A substring match, so a prefix or a CR LF around the message does not matter.
    return l.find("shell.cfg of KVAP01: name too long, refused") != std::string::npos;
  }));
}

// toml sets the vendor answer and the screen; desktopStarted means exactly one ShellExecuteEx of
// explorer is expected.
struct DesktopCase {
  const char* name;
  std::string toml;
  std::function<void(LauncherImage&)> setup;
  bool desktopStarted;
};

void PrintTo(const DesktopCase& c, std::ostream* os) { *os << c.name; }

class BootToDesktop : public ::testing::TestWithParam<DesktopCase> {};

TEST_P(BootToDesktop, EndsBeforeStorageDiscovery) {
  const DesktopCase& c = GetParam();
  LauncherImage li(c.toml);
  // An application is installed, so the empty started list shows the desktop decision won over it.
  li.app("KVAP01").selvix();
  c.setup(li);
  LauncherRun run(li.img);
  run.start();
  ASSERT_TRUE(run.finished());
  EXPECT_EQ(run.started(), std::vector<std::string>{});
  auto shell = run.calls("ShellExecuteEx");
  // An ASSERT rather than an EXPECT, so shell[0] is never read when the count is wrong.
  ASSERT_EQ(shell.size(), c.desktopStarted ? 1u : 0u);
  if (c.desktopStarted) {
    EXPECT_EQ(shell[0]["path"], "\\windows\\explorer.exe");
    EXPECT_EQ(shell[0]["verb"], "open");
    EXPECT_EQ(shell[0]["mask"], 0x440);
  }
  // No debug lines at all means the launcher ended before storage discovery, which writes the
  // "Found ..." lines.
  EXPECT_TRUE(run.debugLines().empty());
  // The taskbar is checked only in rows that enable it: it must exist and still be hidden when the
  // launcher ends.
  if (c.toml.find("taskbar = true") != std::string::npos) {
    auto wins = run.dev->windows().topLevelWindows();
    auto bar = std::find_if(wins.begin(), wins.end(), [](auto& w) { return w.cls == u"HHTaskBar"; });
    ASSERT_NE(bar, wins.end());
    EXPECT_FALSE(bar->visible);
  }
}

// With a taskbar configured, the same vendor answer or marker ends the launcher without any
// ShellExecuteEx call, which is why the two taskbar rows expect no desktop start.
INSTANTIATE_TEST_SUITE_P(
    Launcher, BootToDesktop,
    ::testing::Values(
        DesktopCase{"VendorSaysDesktop", "\n[vendor]\ngoto_ce = 1\n", [](LauncherImage&) {}, true},
        DesktopCase{"VendorSaysDesktopTaskbarStaysHidden", "\n[vendor]\ngoto_ce = 7\n[screen]\ntaskbar = true\n",
                    [](LauncherImage&) {}, false},
        DesktopCase{"MarkerWithContents", "",
                    [](LauncherImage& l) { l.img.file("\\SDMMC\\KVGo2CE.bld", "1"); }, true},
        // A marker that cannot be opened has no size: the failed size query counts as not empty.
        DesktopCase{"MarkerThatCannotBeOpened", "",
                    [](LauncherImage& l) { l.img.dir("\\SDMMC\\KVGo2CE.bld"); }, true},
        DesktopCase{"MarkerWithContentsTaskbar", "\n[screen]\ntaskbar = true\n",
                    [](LauncherImage& l) { l.img.file("\\SDMMC\\KVGo2CE.bld", "1"); }, false}),
    [](const ::testing::TestParamInfo<DesktopCase>& i) { return std::string(i.param.name); });

TEST(LauncherMain, WithTaskbarTheApplicationRunsTaskbarHiddenThenShownAndNoDstService) {
  LauncherImage li("\n[screen]\ntaskbar = true\n");
  li.app("KVAP01", "lt-stays");
  LauncherRun run(li.img);
  run.start();
  // The stays stub never returns, so the test waits for the start itself rather than for the
  // launcher to finish.
  ASSERT_TRUE(run.until([&] { return run.started().size() == 1; }));
  // Five seconds of device time with the application running, so the hidden bar is seen after the
  // launcher has had time to act.
  run.dev->sched().runFor(5000);
  // Each call re-reads the window list, so every check sees the current visibility. A missing bar
  // is reported as a failure and gives an empty WindowInfo instead of crashing.
  auto bar = [&] {
    for (auto& w : run.dev->windows().topLevelWindows())
      if (w.cls == u"HHTaskBar") return w;
    ADD_FAILURE() << "no taskbar";
    return sim::WindowInfo{};
  };
  EXPECT_FALSE(bar().visible);
  EXPECT_FALSE(run.launcher->exited);
  sim::Process* app = run.dev->findProcess("Shell.exe");
  ASSERT_NE(app, nullptr);
  run.dev->endProcess(app, 0);
  // Wakes the scheduler, so the launcher's wait on the application sees the process end.
  run.dev->poke();
  ASSERT_TRUE(run.finished());
  EXPECT_TRUE(bar().visible);
  EXPECT_EQ(run.started().size(), 1u);
  // These last two checks cover the taskbar path, which shows these calls are never made.
  EXPECT_TRUE(run.calls("CeRunAppAtEvent").empty());
  EXPECT_TRUE(run.calls("CreateThread").empty());
}

TEST(LauncherMain, TheApplicationEndsAndIsNotStartedAgain) {
  LauncherImage li;
  li.app("KVAP01");
  LauncherRun run(li.img);
  run.start();
  ASSERT_TRUE(run.finished());
  // Ten more seconds after the launcher exits, so a delayed restart would show up as a second
  // CreateProcessW.
  run.dev->sched().runFor(10000);
  EXPECT_EQ(run.started(), std::vector<std::string>{"\\AppFlash\\KVAP01\\Shell.exe"});
  auto created = run.calls("CreateProcessW");
  ASSERT_EQ(created.size(), 1u);
  EXPECT_EQ(created[0]["flags"], 0x10);
  // The application is started without a command line.
  EXPECT_TRUE(created[0]["cmdLine"].is_null());
}

// Device time from the launcher's start to the start of its target: the card
// waits cost nothing with the card in and one second each without.
TEST(LauncherMain, CardWaitsDecideTheBootTime) {
  // Each card state gets a fresh image and device.
  for (bool card : {true, false}) {
    LauncherImage li(card ? "" : kNoCard);
    li.app("KVAP01");
    LauncherRun run(li.img);
    run.start();
    ASSERT_TRUE(run.finished());
    auto created = run.calls("CreateProcessW");
    ASSERT_EQ(created.size(), 1u);
    // t is the device time in ms of the CreateProcessW call. Without a card it is 2000, two card
    // waits of 1000 ms each; with the card in, it is 0.
    EXPECT_EQ(created[0]["t"], card ? 0 : 2000) << (card ? "card" : "no card");
    // Polled every 20 ms while the card is missing.
    auto sleeps = run.calls("Sleep");
    // 100 sleeps of 20 ms add up to the 2000 ms above; with the card in, not one sleep is made.
    EXPECT_EQ(sleeps.size(), card ? 0u : 100u);
    for (auto& s : sleeps) EXPECT_EQ(s["ms"], 20);
  }
}

TEST(LauncherMain, NothingToStartAsksAgainAfterEachCardWait) {
  LauncherImage li(kNoCard);
  LauncherRun run(li.img);
  run.start();
  std::vector<uint64_t> shownAt, closedAt;
  // Three boxes in a row, each answered with OK.
  for (int i = 0; i < 3; ++i) {
    ASSERT_TRUE(run.waitBox());
    auto b = *run.box();
    EXPECT_EQ(b.text, kNoApp);
    EXPECT_EQ(b.caption, u"Application Error");
    // The flags are compared as a number.
    EXPECT_EQ(b.flags, 0x40000u);
    EXPECT_EQ(b.owner, nullptr);
    shownAt.push_back(run.dev->now());
    // The answer is delayed by 0, 700 and 1400 ms, so the next box is timed from the close and not
    // from when the box was shown.
    run.dev->sched().runFor(700 * i);  // the user takes a while to answer
    closedAt.push_back(run.dev->now());
    ASSERT_TRUE(run.dev->windows().answerMessageBox(IDOK));
  }
  // First once the start-up wait and the pass's wait have run out, then one
  // second after each close.
  EXPECT_EQ(shownAt[0], 2000u);
  // After each close the launcher waits one more card wait of 1000 ms and asks again: if
  // closedAt[0] is 2000, shownAt[1] is 3000.
  EXPECT_EQ(shownAt[1], closedAt[0] + 1000);
  EXPECT_EQ(shownAt[2], closedAt[1] + 1000);
  EXPECT_TRUE(run.started().empty());
  // It never gives up or exits while there is nothing to start.
  EXPECT_FALSE(run.launcher->exited);
}

TEST(LauncherMain, MissingApplicationFolderAsksForEver) {
  LauncherImage li;
  li.selvix();
  // The profile points the application folder at a folder that does not exist on the device.
  li.img.reg("[HKEY_LOCAL_MACHINE\\System\\StorageManager\\Profiles\\FlashDrv\\APPFATFS]\n\"Folder\"=\"Gone\"\n");
  LauncherRun run(li.img);
  run.start();
  for (int i = 0; i < 4; ++i) {
    // Each new box must come within 1 ms of device time of the answer, so no card wait lies
    // between the questions.
    ASSERT_TRUE(run.waitBox(1));
    EXPECT_EQ(run.box()->text, kNoPath);
    EXPECT_EQ(run.box()->caption, u"Error");
    EXPECT_EQ(run.box()->flags, 0x40000u);
    ASSERT_TRUE(run.dev->windows().answerMessageBox(IDOK));
  }
  // After the scheduler settles, a box is still shown. Selvix is installed but not started, so
  // this path has no fallback.
  run.dev->sched().settle();
  EXPECT_TRUE(run.box().has_value());
  EXPECT_TRUE(run.started().empty());
  EXPECT_FALSE(run.launcher->exited);
}

// The tick counter wraps during the card wait: the wait ends there.
TEST(LauncherMain, WaitForCardGivesUpWhenTheTickCountWraps) {
  // bootTick is where the device's tick counter starts, timeout is passed to WaitForCard, and ends
  // is the device time in ms when it returns.
  struct Case {
    uint32_t bootTick;
    DWORD timeout;
    uint64_t ends;
  };
  // 0xFFFFFFFF - 499 wraps after 500 ticks, so the wait ends at 500 instead of 1000. A timeout of
  // 0 returns at once. A timeout of 30 returns at 40, because the 20 ms poll sees 20 < 30 and only
  // the second poll reaches it.
  for (Case c : {Case{0, 1000, 1000}, Case{0xFFFFFFFFu - 499, 1000, 500}, Case{100, 0, 0}, Case{0, 30, 40}}) {
    TestImage img;
    // No launcher image is needed: WaitForCard is called directly inside a device process.
    img.toml("[card]\ninserted = false\n[clock]\nboot_tick = " + std::to_string(c.bootTick) + "\n");
    auto d = img.boot();
    int result = -1;
    uint64_t at = 0;
    testimg::runOnDevice(*d, [&] {
      result = WaitForCard(c.timeout);
      at = sim::dev().now();
      return 0u;
    });
    // 0 means no card was found.
    EXPECT_EQ(result, 0);
    EXPECT_EQ(at, c.ends) << "boot tick " << c.bootTick << ", time-out " << c.timeout;
  }
}

// A card inserted during the wait is seen at the next 20 ms poll.
TEST(LauncherMain, WaitForCardSeesACardInsertedMeanwhile) {
  TestImage img;
  img.toml("[card]\ninserted = false\n");
  auto d = img.boot();
  int result = -1;
  uint64_t at = 0;
  sim::Process* p = d->spawnProcess("wait.exe", [&] {
    result = WaitForCard(1000);
    at = sim::dev().now();
    return 0u;
  });
  // The card goes in at 310 ms, between the polls at 300 and 320.
  d->sched().runFor(310);
  d->fs().insertCard();
  d->poke();
  d->sched().runUntil([p] { return p->exited; }, 2000);
  // 1 means a card was found, at the first poll after it went in.
  EXPECT_EQ(result, 1);
  EXPECT_EQ(at, 320u);
}

}  // namespace
}  // namespace lt
