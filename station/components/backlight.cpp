// Backlight test: sweeps the level down and up through the driver's settings.
#include "station/selvix.h"

namespace {
// False when the write failed.
bool WriteLevel(HKEY key, LPCWSTR valueName, LONG level) {
  DWORD data = static_cast<DWORD>(level);
  if (RegSetValueExW(key, valueName, 0, REG_DWORD, reinterpret_cast<const BYTE*>(&data), 4) != ERROR_SUCCESS)
    return false;
  HANDLE changed = OpenEventW(EVENT_ALL_ACCESS, FALSE, _T("BackLightChangeEvent"));
  if (changed) {
    SetEvent(changed);
    CloseHandle(changed);
  }
  return true;
}
}  // namespace

void TestBacklight(CHardwareTestDlg* pDlg) {
  HKEY key = NULL;
  if (RegOpenKeyExW(HKEY_CURRENT_USER, _T("ControlPanel\\Backlight"), 0, KEY_ALL_ACCESS, &key) != ERROR_SUCCESS) {
    AppendResult(pDlg, CString("Brightness:FAIL\r\n"));
    return;
  }

  // Without a fresh reading the power source is unknown, which the driver
  // treats as battery.
  LPCWSTR valueName = _T("BatteryPrescale");
  if (GetSystemPowerStatusEx2(&pDlg->m_powerStatus, sizeof pDlg->m_powerStatus, TRUE) &&
      pDlg->m_powerStatus.ACLineStatus == AC_LINE_ONLINE)
    valueName = _T("ACPrescale");

  LONG level = 100;
  bool ok = true;
  for (int step = 0; ok && step < 10; ++step) {
    ok = WriteLevel(key, valueName, level);
    level -= 10;
    if (ok) Sleep(50);
  }
  for (int step = 0; ok && step < 10; ++step) {
    ok = WriteLevel(key, valueName, level);
    level += 10;
    if (ok) Sleep(50);
  }
  RegCloseKey(key);

  if (!ok) {
    AppendResult(pDlg, CString("Brightness:FAIL\r\n"));
    return;
  }
  AskVerdict(pDlg, _T("Is lcd bright ?"), _T("Test backlight"), "Brightness:OK\r\n", "Brightness:FAIL\r\n");
}
