// Touch calibration and drawing check.
#include "station/selvix.h"

namespace {

class CDrawCheckDlg : public CDialog {
 public:
  explicit CDrawCheckDlg(CWnd* pParent) : CDialog(IDD_DRAW_CHECK, pParent) {}

 protected:
  // Paints each buffered touch sample of this move as a 2-by-2 red square, so the strokes show
  // where the panel places the stylus.
  afx_msg void OnMouseMove(UINT nFlags, CPoint point) {
    {  // the context is released before the pause
      CClientDC dc(this);
      POINT samples[64];
      UINT count = 0;
      if (!GetMouseMovePoints(samples, 64, &count)) count = 0;
      // The count is capped at the buffer's 64 slots, whatever the call reports.
      for (UINT i = 0; i < count && i < 64; ++i) {
        // Quarter pixels to pixels; integer division truncates toward zero.
        POINT p = {samples[i].x / 4, samples[i].y / 4};
        // Samples come in screen coordinates: x 401 becomes pixel 100, then the dialog's offset is
        // taken off.
        MapWindowPoints(NULL, GetSafeHwnd(), &p, 1);
        dc.SetPixel(p.x, p.y, RGB(255, 0, 0));
        dc.SetPixel(p.x + 1, p.y, RGB(255, 0, 0));
        dc.SetPixel(p.x, p.y + 1, RGB(255, 0, 0));
        dc.SetPixel(p.x + 1, p.y + 1, RGB(255, 0, 0));
      }
    }
    Sleep(25);
    Default();
  }

  afx_msg void OnExit() { PostMessage(WM_CLOSE, 0, 0); }
  // Erasing wipes the strokes, since nothing repaints them.
  afx_msg void OnClear() { InvalidateRect(NULL, TRUE); }

  DECLARE_MESSAGE_MAP()
};

BEGIN_MESSAGE_MAP(CDrawCheckDlg, CDialog)
  ON_WM_MOUSEMOVE()
  ON_BN_CLICKED(IDC_DRAW_EXIT, OnExit)
  ON_BN_CLICKED(IDC_DRAW_CLEAR, OnClear)
END_MESSAGE_MAP()

typedef BOOL (*TouchCalibrateProc)();

}  // namespace

// Runs the system touch calibration, found by name in Coredll, then the drawing window to check
// it; a missing library or export logs FAIL without asking.
void TestCalibration(CHardwareTestDlg* pDlg) {
  HMODULE library = LoadLibraryW(_T("\\Windows\\Coredll.dll"));
  if (!library) {
    AppendResult(pDlg, CString("Calibration:FAIL\r\n"));
    return;
  }
  TouchCalibrateProc calibrate = reinterpret_cast<TouchCalibrateProc>(GetProcAddressW(library, _T("TouchCalibrate")));
  if (!calibrate) {
    FreeLibrary(library);
    AppendResult(pDlg, CString("Calibration:FAIL\r\n"));
    return;
  }
  calibrate();
  FreeLibrary(library);

  CDrawCheckDlg dlg(pDlg);
  dlg.DoModal();
  AskVerdict(pDlg, _T("Is calibration OK?"), _T("Calibrate"), "Calibration:OK\r\n", "Calibration:FAIL\r\n");
}
