// Pen and keys, messages between threads, controls' own behaviour, the taskbar.
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "commctrl.h"
#include "windowsx.h"
#include "afxwin.h"
#include "platform/sim/trace.h"
#include "ui/ui_fixture.h"

namespace {

using uitest::Ui;

// Shared by every handler below; each test resets it with g_log = {} before starting its program.
struct Log {
  std::vector<std::string> ev;
  std::vector<POINT> samples;
  std::vector<UINT> counts;
} g_log;

// Logs each WM_COMMAND as "command <id> <notification>" and ends the dialog on IDOK or IDCANCEL,
// which makes that id the result of DialogBoxParamW.
BOOL loggingProc(HWND h, UINT m, WPARAM w, LPARAM) {
  if (m == WM_INITDIALOG) return TRUE;
  if (m == WM_COMMAND) {
    g_log.ev.push_back("command " + std::to_string(LOWORD(w)) + " " + std::to_string(HIWORD(w)));
    if (LOWORD(w) == IDOK || LOWORD(w) == IDCANCEL) EndDialog(h, LOWORD(w));
    return TRUE;
  }
  return FALSE;
}

// Dialog 102 is the shared sample; 129 is a blank dialog for CKeysDlg.
sim::ResourceTable& res() {
  static sim::ResourceTable r = [] {
    sim::ResourceTable t;
    t.dialogs[102] = uitest::sampleDialog();
    sim::DialogTemplate blank;  // no controls, no caption
    blank.style = 0x90000840;
    blank.cx = 227;
    blank.cy = 160;
    t.dialogs[129] = blank;
    return t;
  }();
  return r;
}

// A toggle by tap and one by clickControl each log one BN_CLICKED (notification 0); the tap on the
// hidden box and the pen lifted outside log nothing.
TEST(Input, TapOnACheckBoxTogglesItAndNotifiesAndHiddenControlsAreNotHit) {
  g_log = {};
  Ui ui;
  INT_PTR result = 0;
  ui.start([&] {
    result = DialogBoxParamW(nullptr, MAKEINTRESOURCEW(102), nullptr, loggingProc, 0);
    return 0u;
  }, &res());
  ui.settle();
  auto box = ui.control(u"Hardware Test(Version :2.3)", 1003);
  ASSERT_TRUE(box);
  EXPECT_EQ(box->check, BST_UNCHECKED);
  // Twenty pixels in from the box's left edge, at its vertical middle.
  ui.ws().tap(box->rect.left + 20, (box->rect.top + box->rect.bottom) / 2);
  ui.settle();
  EXPECT_EQ(ui.control(u"Hardware Test(Version :2.3)", 1003)->check, BST_CHECKED);
  ui.ws().clickControl(1003);
  ui.settle();
  EXPECT_EQ(ui.control(u"Hardware Test(Version :2.3)", 1003)->check, BST_UNCHECKED);
  // The hidden box: the tap reaches the dialog, not the control.
  auto hidden = ui.control(u"Hardware Test(Version :2.3)", 1021);
  ui.ws().tap(hidden->rect.left + 20, hidden->rect.top + 3);
  ui.settle();
  EXPECT_EQ(ui.control(u"Hardware Test(Version :2.3)", 1021)->check, BST_UNCHECKED);
  // A pen pressed on the box but lifted outside it does not toggle.
  ui.ws().penDown(box->rect.left + 20, box->rect.top + 5);
  // Lifted far outside the box, so the press never becomes a click.
  ui.ws().penUp(300, 230);
  ui.settle();
  EXPECT_EQ(ui.control(u"Hardware Test(Version :2.3)", 1003)->check, BST_UNCHECKED);
  EXPECT_EQ(g_log.ev, (std::vector<std::string>{"command 1003 0", "command 1003 0"}));
  // The caption OK reaches loggingProc as IDOK, which ends DialogBoxParamW with that result.
  ui.ws().closeForeground();  // caption OK
  ui.settle();
  EXPECT_EQ(result, IDOK);
}

// A keypad-like dialog: keys may be taken out of the dialog handling before it.
class CKeysDlg : public CDialog {
 public:
  CKeysDlg(bool swallow) : CDialog(129, nullptr), swallow_(swallow) {}
  // Sees each WM_KEYDOWN before the dialog's own key handling; when swallow_ is set, the key code
  // is replaced by 0, so Enter or Escape no longer ends the dialog.
  BOOL PreTranslateMessage(MSG* m) override {
    if (m->message == WM_KEYDOWN) {
      g_log.ev.push_back("key " + std::to_string(m->wParam));
      if (swallow_) m->wParam = 0;
    }
    // Logged so a test can tell that taps still pass through here.
    if (m->message == WM_LBUTTONUP) g_log.ev.push_back("up");
    return CDialog::PreTranslateMessage(m);
  }
  bool swallow_;
};

TEST(Input, EnterAndEscapeEndADialogUnlessPreTranslatedAway) {
  struct Case {
    UINT vk;
    bool swallow;
    INT_PTR result;  // 0: still open
  } cases[] = {{VK_RETURN, false, IDOK}, {VK_ESCAPE, false, IDCANCEL}, {VK_RETURN, true, 0},
               {VK_ESCAPE, true, 0},     {VK_SPACE, false, 0}};
  for (auto& c : cases) {
    g_log = {};
    Ui ui;
    INT_PTR result = 0;
    // Captured by value in the lambda below.
    bool swallow = c.swallow;
    ui.start([&, swallow] {
      CKeysDlg d(swallow);
      result = d.DoModal();
      return 0u;
    }, &res());
    ui.settle();
    ui.ws().keyPress(c.vk);
    ui.settle();
    EXPECT_EQ(result, c.result) << c.vk << " " << c.swallow;
    // The first event is the key with its original code even when it is swallowed, because it is
    // logged before wParam is cleared.
    EXPECT_EQ(g_log.ev.front(), "key " + std::to_string(c.vk));
    if (!c.result) {
      ui.ws().tap(100, 100);  // a tap still reaches the pre-translation
      ui.settle();
      EXPECT_EQ(g_log.ev.back(), "up");
    }
  }
}

// For each move, takes up to 64 samples from GetMouseMovePoints and logs their count, then sleeps
// 25 ms so that moves arriving meanwhile pile up behind it.
LRESULT moveProc(HWND h, UINT m, WPARAM w, LPARAM l) {
  if (m == WM_MOUSEMOVE) {
    POINT pts[64];
    UINT n = 0;
    GetMouseMovePoints(pts, 64, &n);
    g_log.counts.push_back(n);
    g_log.samples.insert(g_log.samples.end(), pts, pts + n);
    g_log.ev.push_back("move " + std::to_string(GET_X_LPARAM(l)) + "," + std::to_string(GET_Y_LPARAM(l)));
    Sleep(25);
    return 0;
  }
  if (m == WM_LBUTTONDOWN || m == WM_LBUTTONUP)
    g_log.ev.push_back((m == WM_LBUTTONDOWN ? "down " : "up ") + std::to_string(GET_X_LPARAM(l)) + "," +
                       std::to_string(GET_Y_LPARAM(l)));
  if (m == WM_KEYDOWN) g_log.ev.push_back("keydown " + std::to_string(w));
  return DefWindowProcW(h, m, w, l);
}

// Registers "Pad", creates a visible 200 x 100 pop-up at x, y, gives it the focus for keys and
// pumps messages until the process is ended.
uint32_t padLoop(int x, int y, bool disabled) {
  WNDCLASSW wc{};
  wc.lpfnWndProc = moveProc;
  wc.lpszClassName = u"Pad";
  RegisterClassW(&wc);
  HWND h = CreateWindowExW(0, u"Pad", u"pad", WS_POPUP | WS_VISIBLE | (disabled ? WS_DISABLED : 0), x, y, 200, 100,
                           nullptr, nullptr, nullptr, nullptr);
  SetFocus(h);
  MSG m;
  while (GetMessageW(&m, nullptr, 0, 0)) DispatchMessageW(&m);
  return 0;
}

// At most one move waits in the queue: one that comes while another waits
// takes its place, and GetMouseMovePoints hands over every sample since the
// last move taken (the newest 64). The pen stays captured until it is up.
TEST(Input, PenMovesMergeWhileOneIsQueuedAndKeepTheSamplesInBetween) {
  g_log = {};
  Ui ui;
  ui.start([] { return padLoop(20, 30, false); });
  ui.settle();
  // The window sits at 20, 30, so positions are logged relative to it: the pen at 40, 50 shows as
  // "down 20,20".
  ui.ws().penDown(40, 50);
  ui.ws().penMove(60, 50, {{161, 201}, {170, 202}, {241, 203}});
  ui.settle();  // taken at once; its handler pauses 25 ms
  std::vector<POINT> many;
  for (int i = 0; i < 100; ++i) many.push_back({(40 + i) * 4 + 1, 50 * 4 + 2});
  // Queued while the first handler sleeps; the next move replaces it, and its samples are kept.
  ui.ws().penMove(139, 50, many);
  ui.ws().penMove(300, 200);  // outside the window: still its
  ui.ws().penUp(300, 200);
  // Lets both handlers run; the merged move reports the last position, 300, 200, as 280,170.
  ui.dev.sched().runFor(1000);
  EXPECT_EQ(g_log.ev, (std::vector<std::string>{"down 20,20", "move 40,20", "move 280,170", "up 280,170"}));
  // 3 samples come with the first move, then 64 of the 101 gathered: many[37] to many[99] (63
  // samples) and the final move's single sample.
  ASSERT_EQ(g_log.counts, (std::vector<UINT>{3, 64}));
  EXPECT_EQ(g_log.samples[0].x, 161);
  EXPECT_EQ(g_log.samples[2].y, 203);
  // The newest 64 of the 101 samples gathered behind the first move.
  EXPECT_EQ(g_log.samples[3].x, (40 + 37) * 4 + 1);
  EXPECT_EQ(g_log.samples[65].x, (40 + 99) * 4 + 1);
  EXPECT_EQ(g_log.samples[66].x, 300 * 4);
  EXPECT_EQ(g_log.samples[66].y, 200 * 4);
}

// A pen slower than the handler: every move comes on its own, with its own samples.
TEST(Input, PenMovesSlowerThanTheHandlerEachArriveWithTheirSamples) {
  g_log = {};
  Ui ui;
  ui.start([] { return padLoop(0, 0, false); });
  ui.settle();
  ui.ws().penDown(10, 10);
  for (int i = 1; i <= 3; ++i) {
    ui.ws().penMove(10 + i, 10, {{(10 + i) * 4 - 2, 40}, {(10 + i) * 4, 40}});
    // 40 ms is longer than the 25 ms handler, so each move has been taken before the next one
    // arrives.
    ui.dev.sched().runFor(40);
  }
  ui.ws().penUp(13, 10);
  ui.dev.sched().runFor(100);
  EXPECT_EQ(g_log.ev, (std::vector<std::string>{"down 10,10", "move 11,10", "move 12,10", "move 13,10", "up 13,10"}));
  // Two samples each, none carried over.
  EXPECT_EQ(g_log.counts, (std::vector<UINT>{2, 2, 2}));
}

TEST(Input, KeysGoToTheFocusWindowAndADisabledWindowGetsNoInput) {
  for (bool disabled : {false, true}) {
    g_log = {};
    Ui ui;
    ui.start([disabled] { return padLoop(0, 0, disabled); });
    ui.settle();
    // 0xC1 arrives at the focused pad as "keydown 193"; a disabled pad logs neither the key nor
    // the tap.
    ui.ws().keyPress(0xC1);
    ui.ws().tap(10, 10);
    ui.settle();
    if (disabled) EXPECT_TRUE(g_log.ev.empty());
    else EXPECT_EQ(g_log.ev, (std::vector<std::string>{"keydown 193", "down 10,10", "up 10,10"}));
  }
}

TEST(Messages, TwoThreadsSendingToEachOtherDoNotDeadlock) {
  // Static so that the captureless window procedure and thread function can reach them.
  static HWND a, b;
  static std::vector<std::string> seen;
  seen.clear();
  struct P {
    static LRESULT proc(HWND h, UINT m, WPARAM w, LPARAM l) {
      if (m == WM_USER) {
        seen.push_back(h == a ? "a got" : "b got");
        // Each answers by asking the other something first.
        if (w == 0) SendMessageW(h == a ? b : a, WM_USER, 1, 0);
        return 7;
      }
      return DefWindowProcW(h, m, w, l);
    }
    static HWND make(const char16_t* name) {
      WNDCLASSW wc{};
      wc.lpfnWndProc = proc;
      wc.lpszClassName = u"Peer";
      RegisterClassW(&wc);
      return CreateWindowExW(0, u"Peer", name, WS_POPUP, 0, 0, 10, 10, nullptr, nullptr, nullptr, nullptr);
    }
  };
  Ui ui;
  LRESULT ra = 0, rb = 0;
  auto* proc = ui.start([&] {
    a = P::make(u"a");
    // The second thread makes b and sends to a, then pumps its own messages.
    CloseHandle(CreateThread(nullptr, 0, [](LPVOID p) -> DWORD {
      b = P::make(u"b");
      *static_cast<LRESULT*>(p) = SendMessageW(a, WM_USER, 0, 0);
      MSG m;
      while (GetMessageW(&m, nullptr, 0, 0)) DispatchMessageW(&m);
      return 0;
    }, &rb, 0, nullptr));
    // Gives the second thread time to create b before this thread sends to it; after that, both
    // threads send to each other at once.
    Sleep(10);
    ra = SendMessageW(b, WM_USER, 0, 0);
    MSG m;
    while (GetMessageW(&m, nullptr, 0, 0)) DispatchMessageW(&m);
    return 0u;
  });
  ui.dev.sched().runFor(100);
  EXPECT_EQ(ra, 7);
  EXPECT_EQ(rb, 7);
  EXPECT_EQ(seen.size(), 4u);
  // Neither message loop quits on its own, so the process is ended from outside.
  ui.dev.endProcess(proc, 0);
  ui.settle();
}

TEST(Messages, AThreadsWindowsGoWhenItEnds) {
  Ui ui;
  HWND h = nullptr;
  ui.start([&] {
    CloseHandle(CreateThread(nullptr, 0, [](LPVOID p) -> DWORD {
      *static_cast<HWND*>(p) = CreateWindowExW(0, u"STATIC", u"worker's", WS_POPUP | WS_VISIBLE, 0, 0, 50, 50,
                                               nullptr, nullptr, nullptr, nullptr);
      // The thread ends 100 ms after creating the window while the main thread sleeps on, so the
      // window is taken away by the thread's end, not the process's.
      Sleep(100);
      return 0;
    }, &h, 0, nullptr));
    Sleep(1000);
    return 0u;
  });
  // At 50 ms the window is up; by 150 ms its thread has ended, and the desktop colour shows again
  // where the window was.
  ui.dev.sched().runFor(50);
  EXPECT_TRUE(ui.window(u"worker's"));
  ui.dev.sched().runFor(100);
  EXPECT_FALSE(ui.window(u"worker's"));
  EXPECT_EQ(ui.pixel(10, 10), sim::gfx::fromColorref(sim::kDesktopColor));
}

TEST(Controls, ProgressStaysInRangeAndTheLogKeepsItsEndInView) {
  Ui ui;
  std::vector<LRESULT> got;
  ui.start([&] {
    HWND bar = CreateWindowExW(0, u"msctls_progress32", u"", WS_POPUP | WS_VISIBLE | WS_BORDER, 0, 0, 100, 10, nullptr,
                               nullptr, nullptr, nullptr);
    // Out-of-range positions read back clamped to 0 to 100: 150 and 255 as 100, and -5 as 0.
    for (int v : {50, 150, -5, 255}) {
      SendMessageW(bar, PBM_SETPOS, static_cast<WPARAM>(v), 0);
      got.push_back(SendMessageW(bar, PBM_GETPOS, 0, 0));
    }
    HWND log = CreateWindowExW(0, u"EDIT", u"", WS_POPUP | WS_VISIBLE | ES_MULTILINE | ES_READONLY | WS_VSCROLL, 0, 20,
                               135, 112, nullptr, nullptr, nullptr, nullptr);
    std::u16string text = u"Result\r\n\r\n";
    SetWindowTextW(log, text.c_str());
    // With only the two header lines, nothing has scrolled yet, so the first visible line is 0.
    got.push_back(SendMessageW(log, EM_GETFIRSTVISIBLELINE, 0, 0));
    for (int i = 0; i < 20; ++i) {
      text += u"Brightness:OK\r\n";
      SetWindowTextW(log, text.c_str());
    }
    got.push_back(SendMessageW(log, EM_GETLINECOUNT, 0, 0));
    got.push_back(SendMessageW(log, EM_GETFIRSTVISIBLELINE, 0, 0));
    return 0u;
  });
  ui.settle();
  ASSERT_EQ(got.size(), 7u);
  EXPECT_EQ(got[0], 50);
  EXPECT_EQ(got[1], 100);
  EXPECT_EQ(got[2], 0);
  EXPECT_EQ(got[3], 100);  // 255 (an unknown battery level) shows a full bar
  EXPECT_EQ(got[4], 0);
  EXPECT_EQ(got[5], 23);  // two header lines, twenty results, the empty line after the last break
  EXPECT_GT(got[6], 0);
  // Worked through: (112 - 4) / 13 = 8, so the first visible line is 23 - 8 = 15.
  EXPECT_EQ(got[6], got[5] - (112 - 4) / 13);  // 13-pixel lines: the last line is the last one shown
}

TEST(Taskbar, FoundByClassInAnyCaseAndItsShowingIsTraced) {
  // The Ui made from uitest::image(320, 240, true) has a taskbar window; the bare Ui below has
  // none.
  Ui ui(uitest::image(320, 240, true));
  std::vector<HWND> found;
  ui.start([&] {
    found.push_back(FindWindowW(u"HHTASKBAR", nullptr));
    // Upper-case and mixed-case class names find the same window.
    found.push_back(FindWindowW(u"HHTaskBar", nullptr));
    ShowWindow(found[0], SW_HIDE);
    ShowWindow(found[0], SW_SHOWNORMAL);
    return 0u;
  });
  ui.settle();
  ASSERT_NE(found[0], nullptr);
  EXPECT_EQ(found[0], found[1]);
  auto recs = ui.dev.trace().find("ShowWindow");
  // Two ShowWindow records: ret 1 for hiding the visible taskbar, and 0 for showing it again from
  // hidden.
  ASSERT_EQ(recs.size(), 2u);
  EXPECT_EQ(recs[0]["nCmdShow"], SW_HIDE);
  EXPECT_EQ(recs[0]["ret"], 1);
  EXPECT_EQ(recs[1]["nCmdShow"], SW_SHOWNORMAL);
  EXPECT_EQ(recs[1]["ret"], 0);
  EXPECT_TRUE(ui.ws().topLevelWindows()[0].visible);
  // Shown again, the taskbar is drawn near the bottom-left corner over the desktop colour.
  EXPECT_NE(ui.pixel(5, 239 - 5), sim::gfx::fromColorref(sim::kDesktopColor));
  Ui bare;
  // A non-null start value, so a null afterwards proves that FindWindowW ran and found nothing.
  HWND none = reinterpret_cast<HWND>(1);
  bare.start([&] {
    none = FindWindowW(u"HHTASKBAR", nullptr);
    return 0u;
  });
  bare.settle();
  EXPECT_EQ(none, nullptr);
}

}  // namespace
