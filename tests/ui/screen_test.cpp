// What reaches the screen: GDI calls, controls, message boxes, and screenshots.
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "platform/sim/gfx.h"
#include "platform/sim/hardware.h"
#include "platform/sim/trace.h"
#include "ui/ui_fixture.h"

namespace {

using uitest::Ui;
namespace gfx = sim::gfx;

// Leaves every message to default handling, so any background a window shows comes from the window
// system itself.
LRESULT plainWndProc(HWND h, UINT m, WPARAM w, LPARAM l) { return DefWindowProcW(h, m, w, l); }

// A bare full-screen popup window of a registered class; runs `draw` once shown, then its loop.
uint32_t popupThen(const std::function<void(HWND)>& draw) {
  // Zero-initialized, so the class has only a procedure and a name; later windows in these tests
  // reuse the name "Canvas".
  WNDCLASSW wc{};
  wc.lpfnWndProc = plainWndProc;
  wc.lpszClassName = u"Canvas";
  RegisterClassW(&wc);
  // Covers a 320 x 240 screen from its origin, so client and screen coordinates coincide and
  // ui.pixel reads the same coordinates the drawing used.
  HWND h = CreateWindowExW(0, u"Canvas", u"canvas", WS_POPUP | WS_VISIBLE, 0, 0, 320, 240, nullptr, nullptr, nullptr,
                           nullptr);
  // Draining the queue without waiting lets the window's first paint land before `draw` runs, so
  // that paint cannot land on top of the drawing.
  MSG m;
  while (PeekMessageW(&m, nullptr, 0, 0, PM_REMOVE)) DispatchMessageW(&m);  // first paint
  draw(h);
  while (GetMessageW(&m, nullptr, 0, 0)) DispatchMessageW(&m);
  // Reached only if the loop ends; until then the thread waits in GetMessageW and keeps the window
  // alive for the later pixel checks.
  return 0;
}

// Every case is a point read back from the framebuffer after the drawing thread settles, as
// 0x00RRGGBB; RGB(1,2,3) drawn at (300,5) reads 0x010203, and points nothing drew read white.
TEST(Screen, FillRectBitBltPatBltAndSetPixelReachTheScreen) {
  Ui ui;
  ui.start([] {
    return popupThen([](HWND h) {
      HDC dc = GetDC(h);
      HBRUSH red = CreateSolidBrush(RGB(255, 0, 0));
      // Right and bottom are exclusive: the red covers x 10..29 and y 10..19, so (29,19) is red
      // and (30,19) is still white.
      RECT r{10, 10, 30, 20};
      FillRect(dc, &r, red);
      // A memory picture, blue with one green pixel, copied to the screen.
      HDC mem = CreateCompatibleDC(dc);
      HBITMAP bmp = CreateCompatibleBitmap(dc, 8, 8);
      HGDIOBJ old = SelectObject(mem, bmp);
      HBRUSH blue = CreateSolidBrush(RGB(0, 0, 255));
      RECT all{0, 0, 8, 8};
      FillRect(mem, &all, blue);
      SetPixel(mem, 3, 4, RGB(0, 255, 0));
      // The 8 x 8 memory picture lands at 100..107 in both axes, so memory (3,4) shows at
      // (103,104) and (108,108) lies outside it.
      BitBlt(dc, 100, 100, 8, 8, mem, 0, 0, SRCCOPY);
      // BLACKNESS fills 200..204 by 50..54; the WHITENESS square then overwrites 201..202 by
      // 51..52, leaving (204,54) black.
      PatBlt(dc, 200, 50, 5, 5, BLACKNESS);
      PatBlt(dc, 201, 51, 2, 2, WHITENESS);
      // PATCOPY paints with the brush selected into the DC, so red is selected first; it covers
      // 250..252 by 200..202, and (253,203) stays white.
      SelectObject(dc, red);
      PatBlt(dc, 250, 200, 3, 3, PATCOPY);
      SetPixel(dc, 300, 5, RGB(1, 2, 3));
      // The old bitmap goes back into the memory DC first, so the bitmap is no longer selected
      // when it is deleted.
      SelectObject(mem, old);
      DeleteObject(bmp);
      DeleteDC(mem);
      DeleteObject(blue);
      ReleaseDC(h, dc);
    });
  });
  ui.settle();
  struct Case {
    int x, y;
    uint32_t rgb;  // 0x00RRGGBB
  } cases[] = {{10, 10, 0xFF0000}, {29, 19, 0xFF0000}, {30, 19, 0xFFFFFF}, {100, 100, 0x0000FF}, {103, 104, 0x00FF00},
               {107, 107, 0x0000FF}, {108, 108, 0xFFFFFF}, {200, 50, 0x000000}, {201, 51, 0xFFFFFF}, {204, 54, 0x000000},
               {250, 200, 0xFF0000}, {252, 202, 0xFF0000}, {253, 203, 0xFFFFFF}, {300, 5, 0x010203}};
  for (auto& c : cases) EXPECT_EQ(ui.pixel(c.x, c.y), c.rgb) << c.x << "," << c.y;
}

TEST(Screen, ABackBufferCopiedInPaintCoversTheClientAndDrawingStaysOutOfWindowsAbove) {
  Ui ui;
  COLORREF read = 0;
  ui.start([&] {
    return popupThen([&](HWND h) {
      // A second window on top covers the left half.
      HWND top = CreateWindowExW(0, u"Canvas", u"top", WS_POPUP | WS_VISIBLE, 0, 0, 160, 240, nullptr, nullptr,
                                 nullptr, nullptr);
      // Both windows finish their first paint before the fill, so no pending paint of the canvas
      // follows it.
      MSG m;
      while (PeekMessageW(&m, nullptr, 0, 0, PM_REMOVE)) DispatchMessageW(&m);
      HDC dc = GetDC(h);
      HBRUSH green = CreateSolidBrush(RGB(0, 200, 0));
      RECT all{0, 0, 320, 240};
      FillRect(dc, &all, green);
      // (200,100) lies right of the covering window, which spans x 0..159, so GetPixel returns the
      // green just filled.
      read = GetPixel(dc, 200, 100);
      ReleaseDC(h, dc);
      DestroyWindow(top);
      // Uncovered: repainted (erased to white) by its own WM_PAINT.
    });
  });
  ui.settle();
  EXPECT_EQ(read, RGB(0, 200, 0));
  // 0x00C800 is RGB(0,200,0) in framebuffer order; the fill never reached (100,100), so once `top`
  // goes only the canvas's own white paint is there.
  EXPECT_EQ(ui.pixel(200, 100), 0x00C800u);
  EXPECT_EQ(ui.pixel(100, 100), 0xFFFFFFu);
}

// Drawing is clipped to where a window shows as it is now: after a child moves, hides,
// shows again or goes, and after a window above comes and goes, a fill of the parent
// reaches exactly the parts nothing covers.
TEST(Screen, ClippingFollowsEveryChangeOfWhereWindowsAre) {
  Ui ui;
  // Each row records the framebuffer at three points right after one fill.
  struct Seen {
    const char* after;
    uint32_t inOld, inNew, elsewhere;  // old child place (20,20), new (120,120), (250,20)
  };
  std::vector<Seen> seen;
  ui.start([&] {
    return popupThen([&](HWND h) {
      WNDCLASSW wc{};
      wc.lpfnWndProc = plainWndProc;
      wc.lpszClassName = u"Bare";  // no background: only the fills below draw
      RegisterClassW(&wc);
      // Covers 10..49 in both axes, so (20,20) is under the child and (120,120) is open.
      HWND child = CreateWindowExW(0, u"Bare", u"", WS_CHILD | WS_VISIBLE, 10, 10, 40, 40, h, nullptr, nullptr, nullptr);
      // Starts one step below the first fill, because fillAndLook adds 0x10 before each fill; the
      // first fill uses 0x000020.
      COLORREF color = 0x000010;
      auto fillAndLook = [&](const char* after) {
        // Pending paints are dispatched first, so a window's repaint after a move or show lands
        // before the fill and the reading.
        MSG m;
        while (PeekMessageW(&m, nullptr, 0, 0, PM_REMOVE)) DispatchMessageW(&m);
        color += 0x000010;
        HDC dc = GetDC(h);
        HBRUSH b = CreateSolidBrush(color);
        RECT all{0, 0, 320, 240};
        FillRect(dc, &all, b);
        DeleteObject(b);
        ReleaseDC(h, dc);
        // Read right after the fill, before the next change to the windows.
        seen.push_back({after, ui.pixel(20, 20), ui.pixel(120, 120), ui.pixel(250, 20)});
      };
      fillAndLook("created");
      // The child now covers 110..149, taking in (120,120) and leaving (20,20).
      MoveWindow(child, 110, 110, 40, 40, TRUE);
      fillAndLook("moved");
      ShowWindow(child, SW_HIDE);
      fillAndLook("hidden");
      // Sets WS_VISIBLE in the style directly, without ShowWindow, so clipping must follow the
      // style bit too.
      SetWindowLongW(child, GWL_STYLE, GetWindowLongW(child, GWL_STYLE) | WS_VISIBLE);
      fillAndLook("shown by its style");
      DestroyWindow(child);
      fillAndLook("destroyed");
      // Covers 240..319 by 0..79, taking in (250,20).
      HWND above = CreateWindowExW(0, u"Bare", u"above", WS_POPUP | WS_VISIBLE, 240, 0, 80, 80, nullptr, nullptr,
                                   nullptr, nullptr);
      fillAndLook("window above");
      // HWND_BOTTOM puts it under the canvas, so the next fill reaches (250,20) again.
      SetWindowPos(above, HWND_BOTTOM, 0, 0, 0, 0, SWP_NOMOVE | SWP_NOSIZE);
      fillAndLook("window above sent to the bottom");
    });
  });
  ui.settle();
  ASSERT_EQ(seen.size(), 7u);
  // COLORREF keeps red in its low byte, and fill i (from 0) uses 0x10 * (i + 2) there; fill(0) is
  // 0x200000 and fill(6) 0x800000 in 0x00RRGGBB.
  auto fill = [](int i) { return uint32_t(0x10 * (i + 2)) << 16; };  // the red of each fill, as the screen holds it
  // What each fill reached at the old place, the new place and elsewhere: the color filled,
  // or, under a window, what that window's own paint (white) or an earlier fill left there.
  const uint32_t white = 0xFFFFFF;
  // Rows follow the order of the fillAndLook calls; after "moved", the old place shows fill(1)
  // because the child left it, while the new place shows the child's white.
  const uint32_t want[7][3] = {
      {white, fill(0), fill(0)},
      {fill(1), white, fill(1)},
      {fill(2), fill(2), fill(2)},
      {fill(3), white, fill(3)},
      {fill(4), fill(4), fill(4)},
      {fill(5), fill(5), white},
      {fill(6), fill(6), fill(6)},
  };
  for (size_t i = 0; i < seen.size(); ++i) {
    SCOPED_TRACE(seen[i].after);
    EXPECT_EQ(seen[i].inOld, want[i][0]);
    EXPECT_EQ(seen[i].inNew, want[i][1]);
    EXPECT_EQ(seen[i].elsewhere, want[i][2]);
  }
}

// SetPixel and GetPixel clip as FillRect does: not through a window above, a child or the
// edge of the client area; a window DC reaches the frame but not the children.
TEST(Screen, SetPixelAndGetPixelAreClippedLikeOtherDrawing) {
  Ui ui;
  struct Probe {
    const char* what;
    bool windowDc;
    int x, y;  // DC coordinates
    bool reaches;
  };
  // (200,240) is one row past a 240-high screen and (-1,30) one column left of the client; a probe
  // that reaches must get RGB(1,2,3) from both calls, one that does not CLR_INVALID from both.
  const Probe probes[] = {
      {"open client", false, 200, 30, true},
      {"under the window above", false, 20, 30, false},
      {"under the child", false, 210, 110, false},
      {"left of the client", false, -1, 30, false},
      {"below the screen", false, 200, 240, false},
      {"window DC, open", true, 200, 30, true},
      {"window DC, under the child", true, 210, 110, false},
  };
  std::vector<std::pair<COLORREF, COLORREF>> got;  // SetPixel's answer, then GetPixel's
  ui.start([&] {
    return popupThen([&](HWND h) {
      // Spans x 0..99, taking in (20,30).
      CreateWindowExW(0, u"Canvas", u"above", WS_POPUP | WS_VISIBLE, 0, 0, 100, 240, nullptr, nullptr, nullptr,
                      nullptr);
      // Spans 200..239 by 100..139 of the client, taking in (210,110).
      CreateWindowExW(0, u"Canvas", u"child", WS_CHILD | WS_VISIBLE, 200, 100, 40, 40, h, nullptr, nullptr, nullptr);
      MSG m;
      while (PeekMessageW(&m, nullptr, 0, 0, PM_REMOVE)) DispatchMessageW(&m);
      for (const auto& p : probes) {
        // Each probe gets a fresh DC, released at once, so no probe sees another's DC.
        HDC dc = p.windowDc ? GetWindowDC(h) : GetDC(h);
        COLORREF set = SetPixel(dc, p.x, p.y, RGB(1, 2, 3));
        got.emplace_back(set, GetPixel(dc, p.x, p.y));
        ReleaseDC(h, dc);
      }
    });
  });
  ui.settle();
  ASSERT_EQ(got.size(), std::size(probes));
  for (size_t i = 0; i < got.size(); ++i) {
    SCOPED_TRACE(probes[i].what);
    EXPECT_EQ(got[i].first, probes[i].reaches ? RGB(1, 2, 3) : CLR_INVALID);
    EXPECT_EQ(got[i].second, probes[i].reaches ? RGB(1, 2, 3) : CLR_INVALID);
  }
  // Only the open probes wrote; 0x010203 is RGB(1,2,3) in the framebuffer's 0x00RRGGBB order.
  EXPECT_EQ(ui.pixel(200, 30), 0x010203u);
  EXPECT_NE(ui.pixel(20, 30), 0x010203u);
  EXPECT_NE(ui.pixel(210, 110), 0x010203u);
}

TEST(Screen, BacklightDimsWhatTheOperatorSees) {
  Ui ui;
  // An empty draw leaves the popup with only its own white paint.
  ui.start([] { return popupThen([](HWND) {}); });
  ui.settle();
  EXPECT_EQ(ui.ws().screenPixel(50, 50), 0xFFFFFFu);
  uint64_t seen = 0;
  // Brings `seen` up to date, so the check after the backlight change sees only that change.
  ui.ws().needsRepaint(seen);
  ui.dev.hw().setBacklightLevel(0);
  EXPECT_TRUE(ui.ws().needsRepaint(seen));
  uint32_t dim = ui.ws().screenPixel(50, 50);
  // At level 0 the white the operator sees falls below 0x404040, and screen() holds that same
  // dimmed value.
  EXPECT_LT(dim, 0x404040u);
  EXPECT_EQ(ui.ws().screen().get(50, 50), dim);
  EXPECT_EQ(ui.pixel(50, 50), 0xFFFFFFu);  // the framebuffer keeps the picture
}

// Every test of this fixture gets a resource table with the sample dialog as resource 102.
struct Shots : ::testing::Test {
  sim::ResourceTable res;
  void SetUp() override { res.dialogs[102] = uitest::sampleDialog(); }
};

// On WM_INITDIALOG ticks four boxes and fills the read-only log; every other message returns FALSE
// and is left to default handling.
BOOL sampleProc(HWND h, UINT m, WPARAM, LPARAM) {
  if (m != WM_INITDIALOG) return FALSE;
  for (int id : {1000, 1002, 1004, 1030}) CheckDlgButton(h, id, BST_CHECKED);
  SetDlgItemTextW(h, 1012, u"Result\r\n\r\nCalibration:OK\r\nBrightness:OK\r\nDisplay:FAIL\r\nKey:OK\r\n");
  return TRUE;
}

TEST_F(Shots, SampleDialogAndMessageBoxAt320x240) {
  Ui ui;
  ui.start(
      [] {
        // Modeless, so the call returns at once and the box below opens with the dialog as owner.
        HWND dlg = CreateDialogParamW(nullptr, MAKEINTRESOURCEW(102), nullptr, sampleProc, 0);
        // Blocks this thread until the box is answered; only then does the loop below run for the
        // dialog.
        MessageBoxW(dlg, u"Is lcd bright ?", u"Test backlight", MB_YESNO | MB_ICONQUESTION);
        MSG m;
        while (GetMessageW(&m, nullptr, 0, 0)) DispatchMessageW(&m);
        return 0u;
      },
      &res);
  ui.settle();
  auto box = ui.ws().messageBox();
  ASSERT_TRUE(box);
  // Under the box the dialog is disabled, but its controls keep their own look: black text.
  auto label = ui.control(u"Hardware Test(Version :2.3)", 1000)->rect;
  int black = 0;
  for (int y = label.top; y < label.bottom; ++y)
    for (int x = label.left + 14; x < label.left + 40; ++x) black += (ui.pixel(x, y) & 0xFF) < 0x30;
  EXPECT_GT(black, 10);
  EXPECT_EQ(box->text, u"Is lcd bright ?");
  EXPECT_EQ(box->caption, u"Test backlight");
  EXPECT_EQ(box->buttons, (std::vector<int>{IDYES, IDNO}));
  // Taken while the box is up; the shot after the answer is read back to check its size.
  ASSERT_TRUE(ui.ws().screenshot("/tmp/ui_messagebox.png"));
  ui.ws().tapMessageBoxButton(IDYES);
  ui.settle();
  EXPECT_FALSE(ui.ws().messageBox());
  ASSERT_TRUE(ui.ws().screenshot("/tmp/ui_dialog.png"));
  auto shot = gfx::readPng("/tmp/ui_dialog.png");
  ASSERT_TRUE(shot);
  EXPECT_EQ(shot->width(), 320);
  EXPECT_EQ(shot->height(), 240);
  // The check box of "Calibration" shows its tick; the hidden "Bluetooth" box leaves the face alone.
  auto cal = ui.control(u"Hardware Test(Version :2.3)", 1002);
  auto bt = ui.control(u"Hardware Test(Version :2.3)", 1021);
  int darkInBox = 0;
  // Counts pure black pixels inside the square of the ticked Calibration box; more than 8 shows a
  // tick was drawn.
  for (int y = cal->rect.top; y < cal->rect.bottom; ++y)
    for (int x = cal->rect.left + 2; x < cal->rect.left + 9; ++x) darkInBox += ui.pixel(x, y) == 0;
  EXPECT_GT(darkInBox, 8);
  int notFace = 0;
  // Bluetooth was built without WS_VISIBLE, so every pixel of its rectangle must still be the face
  // color.
  for (int y = bt->rect.top; y < bt->rect.bottom; ++y)
    for (int x = bt->rect.left; x < bt->rect.right; ++x)
      notFace += ui.pixel(x, y) != gfx::fromColorref(sim::kFaceColor);
  EXPECT_EQ(notFace, 0);
}

// The text is 60 repeats of one sentence, far too long for one line on any of the three screens,
// including portrait and 160 x 120.
TEST(MessageBox, LongTextWrapsAndTheBoxNeverOutgrowsTheScreen) {
  for (auto [w, h] : {std::pair{320, 240}, std::pair{240, 320}, std::pair{160, 120}}) {
    // A fresh device for each size, so each box is placed on that screen alone.
    Ui ui(uitest::image(w, h));
    std::u16string text;
    for (int i = 0; i < 60; ++i) text += u"The application image on the card is newer than the one installed. ";
    ui.start([&] { return static_cast<uint32_t>(MessageBoxW(nullptr, text.c_str(), u"Update", MB_YESNO | MB_TOPMOST)); });
    ui.settle();
    auto boxes = ui.ws().topLevelWindows();
    // The box is the only top-level window the program makes.
    ASSERT_EQ(boxes.size(), 1u);
    auto r = boxes[0].rect;
    EXPECT_GE(r.left, 0);
    EXPECT_GE(r.top, 0);
    EXPECT_LE(r.right, w);
    EXPECT_LE(r.bottom, h);
    EXPECT_TRUE(boxes[0].topmost);
    for (auto& c : boxes[0].controls) {  // the buttons stay on screen
      EXPECT_GE(c.rect.left, 0);
      EXPECT_LE(c.rect.bottom, h);
    }
    // Answering ends MessageBoxW, and so the program's thread, before this Ui goes out of scope.
    EXPECT_TRUE(ui.ws().answerMessageBox(IDNO));
    ui.settle();
  }
}

TEST(MessageBox, ScriptedAnswersAndTapsReturnWhatWasChosenAndAreTraced) {
  struct Case {
    UINT flags;
    int answer;
    bool tap;
  } cases[] = {{MB_YESNO | MB_ICONQUESTION, IDYES, false}, {MB_YESNO | MB_ICONQUESTION, IDNO, false},
               {MB_YESNO, IDNO, true}, {MB_OK | MB_ICONEXCLAMATION, IDOK, true}, {MB_OK | MB_TOPMOST, IDOK, false}};
  for (auto& c : cases) {
    // Each case gets its own device, so its trace holds exactly one MessageBoxW record.
    Ui ui;
    int got = 0;
    ui.start([&] {
      got = MessageBoxW(nullptr, u"Is gps oK ?", u"GPS", c.flags);
      return 0u;
    });
    // Waits until the box is up, so the answer comes while the program is blocked in MessageBoxW.
    ASSERT_TRUE(ui.runUntil([&] { return ui.ws().messageBox().has_value(); }));
    EXPECT_EQ(ui.ws().messageBox()->flags, c.flags);
    EXPECT_FALSE(ui.ws().answerMessageBox(IDCANCEL));  // not one of its buttons
    // A tap goes through the box's button, a scripted answer straight to the box; either way
    // MessageBoxW must return the chosen id.
    ASSERT_TRUE(c.tap ? ui.ws().tapMessageBoxButton(c.answer) : ui.ws().answerMessageBox(c.answer));
    ui.settle();
    EXPECT_EQ(got, c.answer);
    // The trace keeps the arguments and return value as JSON, so text, flags and result compare
    // directly.
    auto recs = ui.dev.trace().find("MessageBoxW");
    ASSERT_EQ(recs.size(), 1u);
    EXPECT_EQ(recs[0]["text"], "Is gps oK ?");
    EXPECT_EQ(recs[0]["caption"], "GPS");
    EXPECT_EQ(recs[0]["flags"], c.flags);
    EXPECT_EQ(recs[0]["ret"], c.answer);
  }
}

TEST(MessageBox, SettleReportNamesTheBox) {
  Ui ui;
  ui.start([] { return static_cast<uint32_t>(MessageBoxW(nullptr, u"Is lcd bright ?", u"x", MB_YESNO)); });
  ui.settle();
  std::string line;
  // Picks the report line that names this program; it must show the box's text as what the program
  // waits on.
  for (auto& r : ui.dev.sched().waitReport())
    if (r.find("UiTest.exe") != std::string::npos) line = r;
  EXPECT_NE(line.find("waits on MessageBox \"Is lcd bright ?\""), std::string::npos) << line;
  // Answering lets the program finish.
  ui.ws().answerMessageBox(IDYES);
  ui.settle();
}

}  // namespace

namespace {

// A 4 x 3 picture with distinct colours, as BMP files of 8 (palette) and 24 bits.
gfx::Surface picture() {
  // Starts all black; every pixel is then set from `colours` in row order, at index y * 4 + x.
  gfx::Surface s(4, 3, 0);
  const uint32_t colours[] = {0xFF0000, 0x00FF00, 0x0000FF, 0xFFFF00, 0x00FFFF, 0xFF00FF,
                              0x808080, 0x000000, 0xFFFFFF, 0x102030, 0x405060, 0x708090};
  for (int y = 0; y < 3; ++y)
    for (int x = 0; x < 4; ++x) s.set(x, y, colours[y * 4 + x]);
  return s;
}

TEST(Screen, BitmapResourcesOfEightAndTwentyFourBitsLoadAndBlit) {
  sim::ResourceTable res;
  // The same picture as an 8-bit palette file and a 24-bit file; the twelve colours fit either.
  res.bitmaps[136] = gfx::encodeBmp(picture(), 8);
  res.bitmaps[137] = gfx::encodeBmp(picture(), 24);
  res.bitmaps[138] = {'B', 'M', 1, 2, 3};  // truncated
  // The encoder must have produced bytes before the program tries to load them.
  ASSERT_FALSE(res.bitmaps[136].empty());
  Ui ui;
  std::vector<BITMAP> infos;
  bool brokenFails = false;
  DWORD err = 0;
  ui.start(
      [&] {
        return popupThen([&](HWND h) {
          HDC dc = GetDC(h);
          HDC mem = CreateCompatibleDC(dc);
          int x = 0;
          for (int id : {136, 137}) {
            // Both loads must decode to the same 4 x 3 picture, blitted 10 pixels apart.
            HBITMAP b = LoadBitmapW(nullptr, MAKEINTRESOURCEW(id));
            BITMAP bm{};
            GetObjectW(b, sizeof bm, &bm);
            infos.push_back(bm);
            HGDIOBJ old = SelectObject(mem, b);
            BitBlt(dc, x, 0, 4, 3, mem, 0, 0, SRCCOPY);
            SelectObject(mem, old);
            DeleteObject(b);
            x += 10;
          }
          // Short-circuits: the missing id 999 is tried only if the truncated 138 fails, so `err`
          // is whatever the last attempted load left.
          brokenFails = LoadBitmapW(nullptr, MAKEINTRESOURCEW(138)) == nullptr &&
                        LoadBitmapW(nullptr, MAKEINTRESOURCEW(999)) == nullptr;
          err = GetLastError();
          DeleteDC(mem);
          ReleaseDC(h, dc);
        });
      },
      &res);
  ui.settle();
  ASSERT_EQ(infos.size(), 2u);
  for (auto& bm : infos) {
    EXPECT_EQ(bm.bmWidth, 4);
    EXPECT_EQ(bm.bmHeight, 3);
  }
  auto want = picture();
  // Both blits, at x 0 and x 10, must match the picture pixel for pixel, so the 8-bit palette must
  // carry each colour exactly.
  for (int ox : {0, 10})
    for (int y = 0; y < 3; ++y)
      for (int x = 0; x < 4; ++x) EXPECT_EQ(ui.pixel(ox + x, y), want.get(x, y)) << ox << ":" << x << "," << y;
  EXPECT_EQ(ui.pixel(4, 0), 0xFFFFFFu);  // nothing past the picture
  EXPECT_TRUE(brokenFails);
  EXPECT_EQ(err, 1814u);
}

}  // namespace

namespace {

// Each paint fills what it is asked to paint with the next colour of a list.
LRESULT stripesProc(HWND h, UINT m, WPARAM w, LPARAM l) {
  // Shared by every window of this class and kept across paints, so the colour advances once per
  // WM_PAINT: red first, then green.
  static int n = 0;
  static const COLORREF colours[] = {RGB(255, 0, 0), RGB(0, 255, 0), RGB(0, 0, 255), RGB(255, 255, 0)};
  if (m == WM_PAINT) {
    PAINTSTRUCT ps;
    HDC dc = BeginPaint(h, &ps);
    // n++ % 4 cycles the four colours; the fifth paint is red again.
    HBRUSH b = CreateSolidBrush(colours[n++ % 4]);
    RECT all{0, 0, 320, 240};
    FillRect(dc, &all, b);  // clipped to the update rectangle
    DeleteObject(b);
    EndPaint(h, &ps);
    return 0;
  }
  return DefWindowProcW(h, m, w, l);
}

TEST(Screen, PaintCoversOnlyTheInvalidatedRectangle) {
  Ui ui;
  HWND h = nullptr;
  ui.start([&] {
    WNDCLASSW wc{};
    wc.lpfnWndProc = stripesProc;
    wc.lpszClassName = u"Stripes";
    RegisterClassW(&wc);
    h = CreateWindowExW(0, u"Stripes", u"s", WS_POPUP | WS_VISIBLE, 0, 0, 320, 240, nullptr, nullptr, nullptr, nullptr);
    MSG m;
    while (GetMessageW(&m, nullptr, 0, 0)) {
      // WM_USER is caught here and never dispatched; it invalidates 10..19 in both axes without
      // erasing.
      if (m.message == WM_USER) {
        RECT r{10, 10, 20, 20};
        InvalidateRect(h, &r, FALSE);
        continue;
      }
      DispatchMessageW(&m);
    }
    return 0u;
  });
  ui.settle();
  EXPECT_EQ(ui.pixel(15, 15), 0xFF0000u);
  // Posted from outside the program to its window's queue; the loop above picks it up.
  ui.ws().state().post(ui.ws().state().get(h), WM_USER, 0, 0);
  ui.settle();
  // The second paint is green and fills only the invalid rectangle; (9,15) and (20,20) lie outside
  // it and keep the first paint's red.
  EXPECT_EQ(ui.pixel(15, 15), 0x00FF00u);
  EXPECT_EQ(ui.pixel(9, 15), 0xFF0000u);
  EXPECT_EQ(ui.pixel(20, 20), 0xFF0000u);
}

TEST(Windows, TopmostBandAndOwnedWindowsKeepTheirPlace) {
  Ui ui;
  std::vector<std::u16string> order;
  ui.start([&] {
    // Each window is a 50 x 50 popup of the system STATIC class at the origin, so only the
    // stacking order tells them apart.
    auto make = [](const char16_t* name, HWND owner, DWORD ex) {
      return CreateWindowExW(ex, u"STATIC", name, WS_POPUP | WS_VISIBLE, 0, 0, 50, 50, owner, nullptr, nullptr,
                             nullptr);
    };
    HWND a = make(u"a", nullptr, 0);
    HWND top = make(u"top", nullptr, WS_EX_TOPMOST);
    make(u"b", nullptr, 0);               // new, but below the topmost one
    make(u"owned by a", a, 0);            // above its owner
    SetWindowPos(a, HWND_TOPMOST, 0, 0, 0, 0, SWP_NOMOVE | SWP_NOSIZE);  // its owned window comes along
    // Leaving the topmost band puts `top` at the head of the normal windows, above b, giving owned
    // by a, a, top, b from the top down.
    SetWindowPos(top, HWND_NOTOPMOST, 0, 0, 0, 0, SWP_NOMOVE | SWP_NOSIZE);
    Sleep(100000);  // the windows live as long as their thread
    return 0u;
  });
  ui.settle();
  // topLevelWindows lists from top to bottom, as the expected order assumes.
  for (auto& w : ui.ws().topLevelWindows()) order.push_back(w.text);
  EXPECT_EQ(order, (std::vector<std::u16string>{u"owned by a", u"a", u"top", u"b"}));
}

}  // namespace
