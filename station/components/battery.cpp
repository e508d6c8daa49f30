// Battery and charger test: power source and charge level, once a second.
#include "station/selvix.h"

#include <commctrl.h>

namespace {

// Modal window that refreshes the power source, charge figure and progress bar from one timer,
// every second while it is open.
class CBatteryTestDlg : public CDialog {
 public:
  explicit CBatteryTestDlg(CWnd* pParent) : CDialog(IDD_BATTERY_TEST, pParent), m_timer(0), m_level(0) {}

 protected:
  virtual BOOL OnInitDialog() {
    CDialog::OnInitDialog();
    m_level = 0;
    m_timer = static_cast<UINT>(SetTimer(100, 1000, NULL));
    return TRUE;
  }

  afx_msg void OnTimer(UINT_PTR nIDEvent) {
    SYSTEM_POWER_STATUS_EX status;
    memset(&status, 0, sizeof status);
    // A failed query has no reading: the dialog keeps what it showed.
    if (GetSystemPowerStatusEx(&status, TRUE)) {
      LPCWSTR source;
      if (status.ACLineStatus == AC_LINE_ONLINE) {
        // On mains power the shown level steps up to the next multiple of 20 each tick and wraps
        // past 100: 0 gives 20, 57 gives 60, and 100 gives 120, which becomes 0.
        m_level = (m_level / 20 + 1) * 20;
        if (m_level > 100) m_level = 0;
        source = _T("AC");
      } else {
        m_level = status.BatteryLifePercent;
        source = _T("BATTERY");
      }
      GetDlgItem(IDC_POWER_SOURCE)->SetWindowText(source);
      // Room for the widest figure, "100%", and its terminator.
      WCHAR text[16];
      wsprintfW(text, _T("%d%c"), m_level, _T('%'));
      GetDlgItem(IDC_CHARGE_TEXT)->SetWindowText(text);
      CWnd* bar = GetDlgItem(IDC_BATTERY_BAR);
      bar->SendMessage(PBM_SETPOS, m_level, 0);
      bar->InvalidateRect(NULL, TRUE);
    }
    CDialog::OnTimer(nIDEvent);
  }

  DECLARE_MESSAGE_MAP()

 private:
  UINT m_timer;
  int m_level;
};

BEGIN_MESSAGE_MAP(CBatteryTestDlg, CDialog)
  ON_WM_TIMER()
END_MESSAGE_MAP()

}  // namespace

// Blocks until the operator closes the window, then asks for the verdict.
void TestBattery(CHardwareTestDlg* pDlg) {
  CBatteryTestDlg dlg(pDlg);
  dlg.DoModal();
  AskVerdict(pDlg, _T("Is batttery Ok?"), _T("Battery"), "Battery:OK\r\n", "Battery:FAIL\r\n");
}
