// The framework as a dialog program uses it: application entry, message maps,
// worker threads talking to a dialog through messages, modal dialogs across threads.
#include <gtest/gtest.h>

#include "afximage.h"
#include "platform/sim/trace.h"
#include "ui/ui_fixture.h"

namespace {

using uitest::Ui;

// Built once on the first call and kept for the program's lifetime, since its address is handed to
// AFX_PROGRAM_IMAGE; dialog 102 is the main dialog and 132 is the worker's dialog with its Play
// button 1004.
sim::ResourceTable& resources() {
  static sim::ResourceTable t = [] {
    sim::ResourceTable r;
    r.dialogs[102] = uitest::sampleDialog();
    sim::DialogTemplate d;  // a worker's dialog: caption with close button, no DS_CENTER
    d.caption = u"Test voice";
    d.style = 0x80C800C0;
    d.pointSize = 10;
    d.cx = 155;
    d.cy = 57;
    d.items = {{1004, u"BUTTON", u"Play", WS_CHILD | WS_VISIBLE | WS_TABSTOP, 0, 50, 21, 50, 14}};
    r.dialogs[132] = d;
    return r;
  }();
  return t;
}

// What a run of the sample program saw, for the test to check.
struct Seen {
  // Handler calls in the order they happened, such as "start", "play", "close", "destroy" and
  // "modal N".
  std::vector<std::string> events;
  HWND mainAtWorker = nullptr;
  HWND mainDlg = nullptr;
  // Stays -1 until the worker has read check box 1000.
  LRESULT checkRead = -1;
  int voiceResult = 0;
  bool ownerDisabledDuring = false;
  int timerTicks = 0;
  std::vector<DWORD> tickTimes;
};
// The message-map handlers and Runner reach the fixture's Seen only through this pointer; SetUp
// sets it before the program starts and TearDown clears it.
Seen* g_seen = nullptr;

class CVoiceDlg : public CDialog {
 public:
  // Passing the main dialog as parent makes it the owner, which stays disabled while this dialog's
  // modal loop runs.
  explicit CVoiceDlg(CWnd* parent) : CDialog(132, parent) {}

 protected:
  BOOL OnInitDialog() override {
    CDialog::OnInitDialog();
    // Timer 100 fires every 1000 ms of device time; the timer test shows that it stops ticking
    // once the dialog is gone.
    SetTimer(100, 1000);
    return TRUE;
  }
  afx_msg void OnPlay() {
    g_seen->events.push_back("play");
    // Records the owner's state at the moment of the click, from inside the modal loop.
    g_seen->ownerDisabledDuring = !::IsWindowEnabled(g_seen->mainDlg);
  }
  afx_msg void OnTimer(UINT_PTR) {
    g_seen->timerTicks++;
    g_seen->tickTimes.push_back(GetTickCount());
  }
  DECLARE_MESSAGE_MAP()
};

BEGIN_MESSAGE_MAP(CVoiceDlg, CDialog)
ON_BN_CLICKED(1004, OnPlay)
ON_WM_TIMER()
END_MESSAGE_MAP()

class CMainDlg : public CDialog {
 public:
  CMainDlg() : CDialog(102, nullptr) {}
  // Reads the whole text of log 1012, appends to it and writes it back; Runner calls this from the
  // worker thread while the dialog's own thread sits in its modal loop.
  void Append(CString line) {
    CString text;
    GetDlgItem(1012)->GetWindowText(text);
    text += line;
    GetDlgItem(1012)->SetWindowText(text);
  }

 protected:
  BOOL OnInitDialog() override {
    CDialog::OnInitDialog();
    // Stored here so that Runner and the poster thread of the WM_CLOSE test can address the
    // dialog.
    g_seen->mainDlg = m_hWnd;
    ModifyStyleEx(0, WS_EX_TOPMOST, 0);
    // Topmost and covering the whole 320 x 240 screen, as the first test expects.
    MoveWindow(0, 0, GetSystemMetrics(SM_CXSCREEN), GetSystemMetrics(SM_CYSCREEN), TRUE);
    // Only 1000 to 1002 start checked; 1003 stays unchecked.
    for (int id : {1000, 1001, 1002}) ::SendMessageW(GetDlgItem(id)->m_hWnd, BM_SETCHECK, BST_CHECKED, 0);
    Append(CString("Result\r\n\r\n"));
    return TRUE;
  }
  // Runs on the worker thread, in this order: read check box 1000, log brightness, run the voice
  // dialog modally until it is closed, ask by message box, then log the answer.
  static UINT Runner(LPVOID p) {
    auto* dlg = static_cast<CMainDlg*>(p);
    // From the worker this still yields the main dialog, which the test compares with mainDlg.
    g_seen->mainAtWorker = AfxGetMainWnd() ? AfxGetMainWnd()->m_hWnd : nullptr;
    g_seen->checkRead = ::SendMessageW(dlg->GetDlgItem(1000)->m_hWnd, BM_GETCHECK, 0, 0);
    dlg->Append(CString(g_seen->checkRead == BST_CHECKED ? "Brightness:OK\r\n" : "Brightness:FAIL\r\n"));
    CVoiceDlg voice(dlg);
    // When the dialog is closed by the caption's close button, this returns IDCANCEL.
    g_seen->voiceResult = static_cast<int>(voice.DoModal());
    int answer = ::MessageBoxW(AfxGetMainWnd()->m_hWnd, u"Are you hear?", u"Voice", MB_YESNO | MB_ICONQUESTION);
    // Only IDNO logs a failure; any other answer logs OK.
    dlg->Append(CString(answer == IDNO ? "Voice:FAIL\r\n" : "Voice:OK\r\n"));
    return 0;
  }
  afx_msg void OnStart() {
    g_seen->events.push_back("start");
    // Returns at once, so the main dialog's loop keeps running while Runner works and sends it
    // messages.
    AfxBeginThread(Runner, this, THREAD_PRIORITY_NORMAL, 0, 0, nullptr);
  }
  afx_msg void OnClose() {
    g_seen->events.push_back("close");
    // Recorded before the base handling, which goes on to destroy the dialog, so "close" comes
    // before "destroy".
    CDialog::OnClose();
  }
  afx_msg void OnDestroy() {
    CDialog::OnDestroy();
    // Recorded after the base handling, yet still before DoModal returns and "modal N" is pushed.
    g_seen->events.push_back("destroy");
  }
  DECLARE_MESSAGE_MAP()
};

BEGIN_MESSAGE_MAP(CMainDlg, CDialog)
ON_BN_CLICKED(1007, OnStart)
ON_WM_CLOSE()
ON_WM_DESTROY()
END_MESSAGE_MAP()

class CSampleApp : public CWinApp {
 public:
  // The dialog lives on this stack frame, so m_pMainWnd is valid only until DoModal returns, and
  // returning FALSE ends the program after the dialog; the pushed result is 1 after caption OK and
  // 2 after WM_CLOSE in the tests below.
  BOOL InitInstance() override {
    CMainDlg dlg;
    m_pMainWnd = &dlg;
    g_seen->events.push_back("modal " + std::to_string(dlg.DoModal()));
    return FALSE;
  }
};

// Registers the application under "UiSample" with the resource table, so SetUp can find it in the
// catalog.
AFX_PROGRAM_IMAGE(CSampleApp, "UiSample", &resources())

struct Sample : ::testing::Test {
  Ui ui;
  Seen seen;
  sim::Process* p = nullptr;
  void SetUp() override {
    // Must come first, because OnInitDialog writes through g_seen during the settle() below.
    g_seen = &seen;
    const sim::ProgramImage* img = sim::Catalog::instance().program("UiSample");
    ASSERT_NE(img, nullptr);
    // Starts a process whose main thread calls the image's entry directly; the image is attached
    // to the process afterwards.
    p = ui.dev.spawnProcess("UiSample.exe", [img] { return static_cast<uint32_t>(img->entry(nullptr, nullptr, nullptr, 1)); });
    p->image = img;
    // Runs the program until its main dialog is up and idle, so every test starts from the same
    // point.
    ui.settle();
  }
  void TearDown() override { g_seen = nullptr; }
  std::u16string log() { return ui.control(u"Hardware Test(Version :2.3)", 1012)->text; }
};

TEST_F(Sample, MainDialogGoesFullScreenWithItsHeader) {
  auto w = ui.window(u"Hardware Test(Version :2.3)");
  ASSERT_TRUE(w);
  EXPECT_EQ(w->rect.left, 0);
  EXPECT_EQ(w->rect.top, 0);
  EXPECT_EQ(w->rect.right, 320);
  EXPECT_EQ(w->rect.bottom, 240);
  EXPECT_TRUE(w->topmost);
  EXPECT_EQ(log(), u"Result\r\n\r\n");
  EXPECT_EQ(ui.control(u"Hardware Test(Version :2.3)", 1000)->check, BST_CHECKED);
  EXPECT_EQ(ui.control(u"Hardware Test(Version :2.3)", 1003)->check, BST_UNCHECKED);
}

TEST_F(Sample, WorkerReadsACheckBoxAndAppendsToTheLogOfADialogInItsModalLoop) {
  ASSERT_TRUE(ui.ws().clickControl(1007));
  ASSERT_TRUE(ui.runUntil([&] { return ui.window(u"Test voice").has_value(); }));
  EXPECT_EQ(seen.checkRead, BST_CHECKED);
  EXPECT_EQ(seen.mainAtWorker, seen.mainDlg);
  EXPECT_EQ(log(), u"Result\r\n\r\nBrightness:OK\r\n");
  // The worker's dialog is owned by the main dialog of the other thread, which is disabled meanwhile.
  EXPECT_FALSE(ui.window(u"Hardware Test(Version :2.3)")->enabled);
  ui.ws().clickControl(1004);
  ui.settle();
  EXPECT_TRUE(seen.ownerDisabledDuring);
  // A tap on the disabled main dialog does nothing.
  ui.ws().tap(20, 40);
  ui.settle();
  EXPECT_EQ(seen.events, (std::vector<std::string>{"start", "play"}));
  ASSERT_TRUE(ui.ws().closeForeground());  // the caption's close button
  ASSERT_TRUE(ui.runUntil([&] { return ui.ws().messageBox().has_value(); }));
  // The voice dialog has ended as IDCANCEL, and Runner now waits in MessageBoxW.
  EXPECT_EQ(seen.voiceResult, IDCANCEL);
  // Still disabled under the message box, enabled again after it.
  EXPECT_FALSE(ui.window(u"Hardware Test(Version :2.3)")->enabled);
  EXPECT_EQ(ui.ws().messageBox()->owner, seen.mainDlg);
  ASSERT_TRUE(ui.ws().answerMessageBox(IDNO));
  ui.settle();
  EXPECT_EQ(log(), u"Result\r\n\r\nBrightness:OK\r\nVoice:FAIL\r\n");
  EXPECT_TRUE(ui.window(u"Hardware Test(Version :2.3)")->enabled);
  auto fg = ui.ws().foreground();
  ASSERT_TRUE(fg);
  EXPECT_EQ(fg->hwnd, seen.mainDlg);
}

// Ticks land exactly at opened + 1000, + 2000 and so on up to + 5000: 5500 ms gives five, and 5000
// more ms after closing gives none.
TEST_F(Sample, TimerTicksEveryDeviceSecondUntilItsWindowGoes) {
  ui.ws().clickControl(1007);
  ASSERT_TRUE(ui.runUntil([&] { return ui.window(u"Test voice").has_value(); }));
  DWORD opened = ui.dev.tickCount();
  ui.dev.sched().runFor(5500);
  ASSERT_EQ(seen.timerTicks, 5);
  for (int i = 0; i < 5; ++i) EXPECT_EQ(seen.tickTimes[i], opened + 1000u * (i + 1));
  ui.ws().closeForeground();
  ui.settle();
  ui.dev.sched().runFor(5000);
  EXPECT_EQ(seen.timerTicks, 5);
}

// The main dialog's caption OK ends it as IDOK (1) without calling OnClose, so no "close" is
// logged, and "destroy" comes before DoModal returns.
TEST_F(Sample, CaptionOkEndsTheProgramThroughTheDefaultHandling) {
  ASSERT_TRUE(ui.ws().closeForeground());
  ASSERT_TRUE(ui.runUntil([&] { return p->exited; }));
  EXPECT_EQ(seen.events, (std::vector<std::string>{"destroy", "modal 1"}));
  EXPECT_TRUE(ui.ws().topLevelWindows().empty());
}

// A WM_CLOSE posted from another thread of the same process goes through OnClose, whose default
// handling ends the dialog as IDCANCEL (2).
TEST_F(Sample, CloseMessageEndsTheDialogAsCancel) {
  struct Poster {
    static DWORD post(LPVOID h) {
      PostMessageW(static_cast<HWND>(h), WM_CLOSE, 0, 0);
      return 0;
    }
  };
  // The thread posts to the main dialog and ends; its lambda reads seen.mainDlg, which was set
  // during SetUp's settle().
  ui.dev.startThread(p, "poster", [this] { return Poster::post(seen.mainDlg); });
  ASSERT_TRUE(ui.runUntil([&] { return p->exited; }));
  EXPECT_EQ(seen.events, (std::vector<std::string>{"close", "destroy", "modal 2"}));
}

}  // namespace

namespace {

TEST(Framework, StringsFromEightBitTextGoThroughTheAnsiCodePage) {
  Ui ui;
  std::vector<std::u16string> got;
  ui.start([&] {
    CString a("Key:OK\r\n");
    CString b(u"Result\r\n\r\n");
    b += a;
    b += "SD/MMC:FAIL\r\n";
    // got[3] carries b's length as one character: 10 + 8 + 13 = 31.
    got = {std::u16string(a), std::u16string(b), std::u16string(CString("caf\xE9")), std::u16string(1, static_cast<char16_t>(b.GetLength()))};
    return 0u;
  });
  ui.settle();
  ASSERT_EQ(got.size(), 4u);
  EXPECT_EQ(got[0], u"Key:OK\r\n");
  EXPECT_EQ(got[1], u"Result\r\n\r\nKey:OK\r\nSD/MMC:FAIL\r\n");
  // The byte 0xE9 comes out as U+00E9.
  EXPECT_EQ(got[2], u"caf\u00E9");
  EXPECT_EQ(got[3][0], 31);
}

}  // namespace
