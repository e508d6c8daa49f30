// The test station's application object, main dialog and test runner.
#include "station/selvix.h"

namespace {
// Posted by the runner as its last act, so that the user-interface thread
// alone keeps track of whether a runner lives.
const UINT WM_RUNNER_DONE = WM_USER + 100;  // clear of the DM_ messages
// Sent by the runner before each test: zero once the operator has closed the
// dialog, so that the run stops after the test it was in.
const UINT WM_RUNNER_GO_ON = WM_USER + 101;
// A close that waited for the runner ends the dialog this long after the run,
// so that the line of the last test stands in the log before the log goes.
const UINT_PTR kCloseTimer = 1;
const UINT kCloseDelayMs = 1500;

typedef void (*TestEntry)(CHardwareTestDlg*);
struct RunnerStep {
  int checkBox;
  TestEntry test;
};
const RunnerStep kRunnerOrder[] = {
    {IDC_CALIBRATION, TestCalibration}, {IDC_BRIGHTNESS, TestBacklight}, {IDC_DISPLAY, TestDisplay},
    {IDC_KEY, TestKey},                 {IDC_VOICE, TestVoice},          {IDC_GPS, TestGps},
    {IDC_SDMMC, TestCard},              {IDC_BATTERY, TestBattery},
};
const int kTickedAtStart[] = {IDC_BRIGHTNESS, IDC_DISPLAY, IDC_CALIBRATION, IDC_KEY,
                                  IDC_VOICE,      IDC_GPS,     IDC_SDMMC,       IDC_BATTERY};
}  // namespace

// ---------------------------------------------------------------- application

BEGIN_MESSAGE_MAP(CSelvixApp, CWinApp)
END_MESSAGE_MAP()

CSelvixApp::CSelvixApp() : CWinApp(NULL) {}

BOOL CSelvixApp::InitInstance() {
  CHardwareTestDlg dlg;
  m_pMainWnd = &dlg;
  dlg.DoModal();
  return FALSE;
}

CSelvixApp theApp;

// ---------------------------------------------------------------- result log

void AppendResult(CHardwareTestDlg* pDlg, CString line) {
  CWnd* log = pDlg->GetDlgItem(IDC_RESULT_LOG);
  if (!log) return;
  CString text;
  log->GetWindowText(text);
  text += line;
  log->SetWindowText(text);
}

void AskVerdict(CHardwareTestDlg* pDlg, LPCWSTR question, LPCWSTR title, const char* okLine,
                const char* failLine) {
  CWnd* owner = AfxGetMainWnd();
  int answer = MessageBoxW(owner ? owner->GetSafeHwnd() : NULL, question, title, MB_YESNO | MB_ICONQUESTION);
  AppendResult(pDlg, CString(answer == IDNO ? failLine : okLine));
}

// ---------------------------------------------------------------- main dialog

BEGIN_MESSAGE_MAP(CHardwareTestDlg, CDialog)
  ON_BN_CLICKED(IDC_START_TEST, OnStartTest)
  ON_WM_CLOSE()
  ON_WM_DESTROY()
  ON_BN_CLICKED(IDC_GPS_TEST, OnGpsTest)
  ON_MESSAGE(WM_RUNNER_DONE, OnRunnerDone)
  ON_MESSAGE(WM_RUNNER_GO_ON, OnRunnerGoOn)
  ON_WM_TIMER()
END_MESSAGE_MAP()

CHardwareTestDlg::CHardwareTestDlg(CWnd* pParent)
    : CDialog(IDD_HARDWARE_TEST, pParent), m_hTaskBar(NULL), m_runnerAlive(false), m_closePending(false) {
  memset(&m_powerStatus, 0, sizeof(m_powerStatus));
}
CHardwareTestDlg::~CHardwareTestDlg() {}

BOOL CHardwareTestDlg::OnInitDialog() {
  CDialog::OnInitDialog();

  m_hTaskBar = FindWindowW(_T("HHTASKBAR"), NULL);
  ::ShowWindow(m_hTaskBar, SW_HIDE);
  ModifyStyleEx(0, WS_EX_TOPMOST, 0);
  MoveWindow(0, 0, GetSystemMetrics(SM_CXSCREEN), GetSystemMetrics(SM_CYSCREEN), TRUE);
  for (size_t i = 0; i < sizeof(kTickedAtStart) / sizeof(kTickedAtStart[0]); ++i)
    ::SendMessageW(::GetDlgItem(m_hWnd, kTickedAtStart[i]), BM_SETCHECK, BST_CHECKED, 0);
  AppendResult(this, CString("Result\r\n\r\n"));
  return TRUE;
}

void CHardwareTestDlg::OnStartTest() {
  // One runner at a time: a second one would share the log and the screen.
  if (m_runnerAlive || m_closePending) return;
  m_runnerAlive = true;
  // No runner means no "done" message: without this the dialog could never close.
  if (!AfxBeginThread(TestRunner, this, THREAD_PRIORITY_NORMAL, 0, 0, NULL)) m_runnerAlive = false;
}

UINT CHardwareTestDlg::TestRunner(LPVOID pParam) {
  CHardwareTestDlg* dlg = static_cast<CHardwareTestDlg*>(pParam);
  for (size_t i = 0; i < sizeof(kRunnerOrder) / sizeof(kRunnerOrder[0]); ++i) {
    const RunnerStep& step = kRunnerOrder[i];
    if (!::SendMessageW(dlg->GetSafeHwnd(), WM_RUNNER_GO_ON, 0, 0)) break;
    HWND box = ::GetDlgItem(dlg->GetSafeHwnd(), step.checkBox);
    if (::SendMessageW(box, BM_GETCHECK, 0, 0) == BST_CHECKED) step.test(dlg);
  }
  ::PostMessageW(dlg->GetSafeHwnd(), WM_RUNNER_DONE, 0, 0);
  return 0;
}

LRESULT CHardwareTestDlg::OnRunnerGoOn(WPARAM, LPARAM) { return m_closePending ? 0 : 1; }

LRESULT CHardwareTestDlg::OnRunnerDone(WPARAM, LPARAM) {
  m_runnerAlive = false;
  if (m_closePending && !SetTimer(kCloseTimer, kCloseDelayMs)) OnTimer(kCloseTimer);
  return 0;
}

void CHardwareTestDlg::OnTimer(UINT_PTR id) {
  if (id != kCloseTimer || !m_closePending) {
    CDialog::OnTimer(id);
    return;
  }
  KillTimer(kCloseTimer);
  m_closePending = false;
  ::ShowWindow(m_hTaskBar, SW_SHOWNORMAL);
  EndDialog(IDOK);
}

// A close while the runner is in a test waits for the runner to finish: the
// test still owns windows of this dialog and appends its line to the log.
bool CHardwareTestDlg::CloseDeferred() {
  if (!m_runnerAlive) return false;
  m_closePending = true;
  return true;
}

void CHardwareTestDlg::OnOK() {
  if (!CloseDeferred()) CDialog::OnOK();
}

void CHardwareTestDlg::OnCancel() {
  if (!CloseDeferred()) CDialog::OnCancel();
}

void CHardwareTestDlg::OnClose() {
  if (CloseDeferred()) return;
  ::ShowWindow(m_hTaskBar, SW_SHOWNORMAL);
  CDialog::OnClose();
}

void CHardwareTestDlg::OnDestroy() {
  CDialog::OnDestroy();
  ::ShowWindow(m_hTaskBar, SW_SHOWNORMAL);
}

void CHardwareTestDlg::OnGpsTest() {
  // Ignored during a run, as "Start test" is: waiting on the viewer here would
  // stall the runner on the log, and the topmost dialog would cover the
  // viewer's own Close button.
  if (m_runnerAlive || m_closePending) return;
  LaunchViewerAndWait();
}
