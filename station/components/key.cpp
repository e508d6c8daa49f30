// Keypad test: three pictures, each naming the hardware key that moves on.
#include "station/selvix.h"

namespace {

// One key-map row: the registry value name, the key code read from it and whether the row is live;
// a row with inUse zero ends the table.
struct KeyMapEntry {
  WCHAR name[20];
  DWORD code;
  DWORD inUse;
  DWORD reserved;
};

// Fails to compile unless a row is 52 bytes: 20 wide characters make 40, and three DWORDs make 12.
typedef char KeyMapEntryIs52Bytes[sizeof(KeyMapEntry) == 52 ? 1 : -1];

// The process's key map, filled from the registry each time the dialog opens.
KeyMapEntry g_keyMap[14] = {
    {_T("VK_MENU"), 0, 1, 0},        {_T("VK_MARK"), 0, 1, 0},   {_T("VK_ESC"), 0, 1, 0},
    {_T("VK_ZOOMOUT"), 0, 1, 0},     {_T("VK_ZOOMIN"), 0, 1, 0}, {_T("VK_OK"), 0, 1, 0},
    {_T("VK_UP"), 0, 1, 0},          {_T("VK_DOWN"), 0, 1, 0},   {_T("VK_LEFT"), 0, 1, 0},
    {_T("VK_RIGHT"), 0, 1, 0},       {_T("VK_FUNC"), 0, 1, 0},   {_T("VK_VOLUME_UP"), 0, 1, 0},
    {_T("VK_VOLUME_DOWN"), 0, 1, 0}, {_T(""), 0, 0, 0},
};
// Rows of g_keyMap whose codes drive the stages.
const int kRowMenu = 0, kRowVolumeUp = 11, kRowVolumeDown = 12;
const int kPictureSlots = 13;

// Refills each live row's code from the value of the same name. A missing or unreadable value
// gives 0, and a key that cannot be opened leaves every code as it was.
void ReadKeyMap(KeyMapEntry* table) {
  HKEY key = NULL;
  if (RegOpenKeyExW(HKEY_CURRENT_USER, _T("ControlPanel\\KeyMap"), 0, KEY_ALL_ACCESS, &key) != ERROR_SUCCESS) return;
  for (KeyMapEntry* e = table; e->inUse; ++e) {
    DWORD type = REG_DWORD;
    DWORD size = 4;
    if (RegQueryValueExW(key, e->name, NULL, &type, reinterpret_cast<BYTE*>(&e->code), &size) != ERROR_SUCCESS)
      e->code = 0;
  }
  RegCloseKey(key);
}

class CKeyTestDlg : public CDialog {
 public:
  explicit CKeyTestDlg(CWnd* pParent) : CDialog(IDD_KEY_TEST, pParent), m_stage(0), m_keyMap(NULL) {}
  // Each context goes before its bitmaps: a bitmap still selected cannot be deleted and would leak.
  virtual ~CKeyTestDlg() {
    m_backDC.DeleteDC();
    m_backBitmap.DeleteObject();
    m_imageDC.DeleteDC();
    for (int i = kPictureSlots - 1; i >= 0; --i) m_pictures[i].DeleteObject();
  }

  // Moves on only when called for the current stage, so a key meant for another stage is ignored.
  // It shows the next picture by copying it into the off-screen image and repainting.
  void AdvanceStage(int stage) {
    CRect rc;
    GetClientRect(&rc);
    if (stage != m_stage) return;
    m_stage = (m_stage + 1) % 12;
    if (m_pictures[m_stage].GetSafeHandle()) m_imageDC.SelectObject(&m_pictures[m_stage]);
    if (m_backDC.GetSafeHdc() && m_imageDC.GetSafeHdc())
      m_backDC.BitBlt(0, 0, rc.Width(), rc.Height(), &m_imageDC, 0, 0, SRCCOPY);
    InvalidateRect(NULL, TRUE);
  }

 protected:
  virtual BOOL OnInitDialog() {
    CDialog::OnInitDialog();
    SetWindowText(_T("KeyDlg"));
    m_pictures[0].LoadBitmap(IDB_KEY_MENU);
    m_pictures[1].LoadBitmap(IDB_KEY_UP);
    m_pictures[2].LoadBitmap(IDB_KEY_DOWN);
    m_stage = 0;
    ReadKeyMap(g_keyMap);
    m_keyMap = g_keyMap;
    // Only the z-order changes; size and position are kept.
    SetWindowPos(&wndTopMost, 0, 0, 0, 0, SWP_NOSIZE | SWP_NOMOVE);
    return TRUE;
  }

  // Keys are seen here, before dispatch: menu moves stage 0 on, volume up moves stage 1 on, and
  // volume down closes the window at stage 2. The checks run in turn on one press.
  virtual BOOL PreTranslateMessage(MSG* pMsg) {
    if (pMsg->message == WM_KEYDOWN) {
      DWORD code = static_cast<DWORD>(pMsg->wParam);
      if (code == m_keyMap[kRowMenu].code) AdvanceStage(0);
      if (code == m_keyMap[kRowVolumeUp].code) AdvanceStage(1);
      if (code == m_keyMap[kRowVolumeDown].code && m_stage == 2) PostMessage(WM_CLOSE, 0, 0);
      // No key keeps its dialog meaning: Enter and Escape must not end the test.
      pMsg->wParam = 0;
    } else if (pMsg->message == WM_LBUTTONUP) {
      // A tap does what the awaited key would.
      if (m_stage == 2)
        PostMessage(WM_CLOSE, 0, 0);
      else
        AdvanceStage(m_stage);
    }
    return CDialog::PreTranslateMessage(pMsg);
  }

  afx_msg void OnPaint() {
    CPaintDC dc(this);
    CRect rc;
    GetClientRect(&rc);
    if (!m_backDC.GetSafeHdc()) {
      m_backDC.CreateCompatibleDC(&dc);
      m_backBitmap.CreateCompatibleBitmap(&dc, rc.Width(), rc.Height());
      m_backDC.SelectObject(&m_backBitmap);
      CBrush white(RGB(255, 255, 255));
      m_backDC.FillRect(&rc, &white);
    }
    // The picture context is made once; later stages select into it from AdvanceStage.
    if (!m_imageDC.GetSafeHdc()) {
      m_imageDC.CreateCompatibleDC(&dc);
      // Stage 0 shows its picture, so the operator knows which key to press.
      if (m_pictures[0].GetSafeHandle()) m_imageDC.SelectObject(&m_pictures[0]);
      m_backDC.BitBlt(0, 0, rc.Width(), rc.Height(), &m_imageDC, 0, 0, SRCCOPY);
    }
    dc.BitBlt(0, 0, rc.Width(), rc.Height(), &m_backDC, 0, 0, SRCCOPY);
  }

  // Takes focus straight back so key presses keep reaching this window.
  afx_msg void OnKillFocus(CWnd* pNewWnd) {
    CDialog::OnKillFocus(pNewWnd);
    SetFocus();
  }

  DECLARE_MESSAGE_MAP()

 private:
  CDC m_imageDC;
  CBitmap m_pictures[kPictureSlots];
  CDC m_backDC;
  CBitmap m_backBitmap;
  int m_stage;
  KeyMapEntry* m_keyMap;
};

// Keys and taps have no entries here because PreTranslateMessage handles them.
BEGIN_MESSAGE_MAP(CKeyTestDlg, CDialog)
  ON_WM_PAINT()
  ON_WM_KILLFOCUS()
END_MESSAGE_MAP()

}  // namespace

// Blocks until the window closes, then asks for the verdict.
void TestKey(CHardwareTestDlg* pDlg) {
  CKeyTestDlg dlg(pDlg);
  dlg.DoModal();
  AskVerdict(pDlg, _T("Are all keys good  ?"), _T("Test Key"), "Key:OK\r\n", "Key:FAIL\r\n");
}
