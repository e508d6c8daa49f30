// Keypad test: three pictures, each naming the hardware key that moves on.
#include "station/selvix.h"

namespace {

struct KeyMapEntry {
  WCHAR name[20];
  DWORD code;
  DWORD inUse;
  DWORD reserved;
};
static_assert(sizeof(KeyMapEntry) == 52);

// The process's key map, filled from the registry each time the dialog opens.
struct KeyMapTable {
  KeyMapEntry entries[14] = {
      {u"VK_MENU", 0, 1, 0},      {u"VK_MARK", 0, 1, 0},       {u"VK_ESC", 0, 1, 0},
      {u"VK_ZOOMOUT", 0, 1, 0},   {u"VK_ZOOMIN", 0, 1, 0},     {u"VK_OK", 0, 1, 0},
      {u"VK_UP", 0, 1, 0},        {u"VK_DOWN", 0, 1, 0},       {u"VK_LEFT", 0, 1, 0},
      {u"VK_RIGHT", 0, 1, 0},     {u"VK_FUNC", 0, 1, 0},       {u"VK_VOLUME_UP", 0, 1, 0},
      {u"VK_VOLUME_DOWN", 0, 1, 0}, {u"", 0, 0, 0},
  };
};
constexpr int kRowMenu = 0, kRowVolumeUp = 11, kRowVolumeDown = 12;
constexpr int kPictureSlots = 13;

void ReadKeyMap(KeyMapTable& table) {
  HKEY key = nullptr;
  if (RegOpenKeyExW(HKEY_CURRENT_USER, u"ControlPanel\\KeyMap", 0, KEY_ALL_ACCESS, &key) != ERROR_SUCCESS) return;
  for (KeyMapEntry* e = table.entries; e->inUse; ++e) {
    DWORD type = REG_DWORD;
    DWORD size = 4;
    if (RegQueryValueExW(key, e->name, nullptr, &type, reinterpret_cast<BYTE*>(&e->code), &size) != ERROR_SUCCESS)
      e->code = 0;
  }
  RegCloseKey(key);
}

class CKeyTestDlg : public CDialog {
 public:
  explicit CKeyTestDlg(CWnd* pParent) : CDialog(IDD_KEY_TEST, pParent) {}
  // Each context goes before its bitmaps: a bitmap still selected cannot be deleted and would leak.
  ~CKeyTestDlg() override {
    m_backDC.DeleteDC();
    m_backBitmap.DeleteObject();
    m_imageDC.DeleteDC();
    for (int i = kPictureSlots - 1; i >= 0; --i) m_pictures[i].DeleteObject();
  }

  void AdvanceStage(int stage) {
    CRect rc;
    GetClientRect(&rc);
    if (stage != m_stage) return;
    m_stage = (m_stage + 1) % 12;
    if (m_pictures[m_stage].GetSafeHandle()) m_imageDC.SelectObject(&m_pictures[m_stage]);
    if (m_backDC.GetSafeHdc() && m_imageDC.GetSafeHdc())
      m_backDC.BitBlt(0, 0, rc.Width(), rc.Height(), &m_imageDC, 0, 0, SRCCOPY);
    InvalidateRect(nullptr, TRUE);
  }

 protected:
  BOOL OnInitDialog() override {
    CDialog::OnInitDialog();
    SetWindowText(u"KeyDlg");
    m_pictures[0].LoadBitmap(IDB_KEY_MENU);
    m_pictures[1].LoadBitmap(IDB_KEY_UP);
    m_pictures[2].LoadBitmap(IDB_KEY_DOWN);
    m_stage = 0;
    KeyMapTable& table = ProcessState<KeyMapTable>();
    ReadKeyMap(table);
    m_keyMap = table.entries;
    SetWindowPos(&wndTopMost, 0, 0, 0, 0, SWP_NOSIZE | SWP_NOMOVE);
    return TRUE;
  }

  BOOL PreTranslateMessage(MSG* pMsg) override {
    if (pMsg->message == WM_KEYDOWN) {
      DWORD code = static_cast<DWORD>(pMsg->wParam);
      if (code == m_keyMap[kRowMenu].code) AdvanceStage(0);
      if (code == m_keyMap[kRowVolumeUp].code) AdvanceStage(1);
      if (code == m_keyMap[kRowVolumeDown].code && m_stage == 2) PostMessage(WM_CLOSE, 0, 0);
      // No key keeps its dialog meaning: Enter and Escape must not end the test.
      pMsg->wParam = 0;
    } else if (pMsg->message == WM_LBUTTONUP) {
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
    if (!m_imageDC.GetSafeHdc()) {
      m_imageDC.CreateCompatibleDC(&dc);
      // Stage 0 shows its picture, so the operator knows which key to press.
      if (m_pictures[0].GetSafeHandle()) m_imageDC.SelectObject(&m_pictures[0]);
      m_backDC.BitBlt(0, 0, rc.Width(), rc.Height(), &m_imageDC, 0, 0, SRCCOPY);
    }
    dc.BitBlt(0, 0, rc.Width(), rc.Height(), &m_backDC, 0, 0, SRCCOPY);
  }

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
  int m_stage = 0;
  KeyMapEntry* m_keyMap = nullptr;
};

BEGIN_MESSAGE_MAP(CKeyTestDlg, CDialog)
  ON_WM_PAINT()
  ON_WM_KILLFOCUS()
END_MESSAGE_MAP()

}  // namespace

void TestKey(CHardwareTestDlg* pDlg) {
  CKeyTestDlg dlg(pDlg);
  dlg.DoModal();
  AskVerdict(pDlg, u"Are all keys good  ?", u"Test Key", "Key:OK\r\n", "Key:FAIL\r\n");
}
