// Display colour test: full-screen black, then white, green, blue and red, one per tap.
#include "station/selvix.h"

namespace {

// Full-screen window drawn from an off-screen copy; taps recolour the copy and the paint handler
// shows it.
class CDisplayTestDlg : public CDialog {
 public:
  explicit CDisplayTestDlg(CWnd* pParent) : CDialog(IDD_DISPLAY_TEST, pParent), m_taps(0) {}
  // The context goes first: a bitmap still selected into it cannot be deleted and would leak.
  virtual ~CDisplayTestDlg() {
    m_backDC.DeleteDC();
    m_backBitmap.DeleteObject();
  }

 protected:
  virtual BOOL OnInitDialog() {
    CDialog::OnInitDialog();
    MoveWindow(0, 0, GetSystemMetrics(SM_CXSCREEN), GetSystemMetrics(SM_CYSCREEN), TRUE);
    m_taps = 0;
    return TRUE;
  }

  afx_msg void OnLButtonUp(UINT nFlags, CPoint point) {
    static const COLORREF kColours[] = {RGB(255, 255, 255), RGB(0, 255, 0), RGB(0, 0, 255), RGB(255, 0, 0)};
    // The count is taken before it rises: taps one to four give white, green, blue and red, and
    // the fifth closes the window.
    int n = m_taps++;
    if (n < 4) {
      CRect rc;
      GetClientRect(&rc);
      // Before the first paint there is no copy yet, so a tap then changes nothing on screen.
      if (m_backDC.GetSafeHdc()) {
        CBrush brush(kColours[n]);
        m_backDC.FillRect(&rc, &brush);
      }
      InvalidateRect(NULL, TRUE);
    } else {
      PostMessage(WM_CLOSE, 0, 0);
    }
    CDialog::OnLButtonUp(nFlags, point);
  }

  afx_msg void OnPaint() {
    CPaintDC dc(this);
    CRect rc;
    GetClientRect(&rc);
    // The copy is made once, at the size the client area has then, and starts black.
    if (!m_backDC.GetSafeHdc()) {
      m_backDC.CreateCompatibleDC(&dc);
      m_backBitmap.CreateCompatibleBitmap(&dc, rc.Width(), rc.Height());
      m_backDC.SelectObject(&m_backBitmap);
      CBrush black(RGB(0, 0, 0));
      m_backDC.FillRect(&rc, &black);
    }
    dc.BitBlt(0, 0, rc.Width(), rc.Height(), &m_backDC, 0, 0, SRCCOPY);
  }

  DECLARE_MESSAGE_MAP()

 private:
  CDC m_backDC;
  CBitmap m_backBitmap;
  int m_taps;
};

BEGIN_MESSAGE_MAP(CDisplayTestDlg, CDialog)
  ON_WM_LBUTTONUP()
  ON_WM_PAINT()
END_MESSAGE_MAP()

}  // namespace

// Blocks until the window closes, then asks for the verdict.
void TestDisplay(CHardwareTestDlg* pDlg) {
  CDisplayTestDlg dlg(pDlg);
  dlg.DoModal();
  AskVerdict(pDlg, _T("Are you look?"), _T("TestDisplay"), "Display:OK\r\n", "Display:FAIL\r\n");
}
