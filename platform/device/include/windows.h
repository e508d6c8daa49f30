// The device build's windows.h, for the portable check: the desktop Win32 headers the
// cross compiler brings, then the names Windows CE's own windows.h declares and the
// desktop headers lack. Our own declarations, from each call's public documentation.
#pragma once
#include_next <windows.h>

#ifndef RC_INVOKED
#ifdef __cplusplus
extern "C" {
#endif

// ---- kernel: libraries by wide name, debug output, the daylight flag
FARPROC WINAPI GetProcAddressW(HMODULE hModule, LPCWSTR lpProcName);
void NKDbgPrintfW(LPCWSTR lpszFmt, ...);
void WINAPI SetDaylightTime(DWORD dst);

// ---- power and battery
typedef struct _SYSTEM_POWER_STATUS_EX {
  BYTE ACLineStatus;
  BYTE BatteryFlag;
  BYTE BatteryLifePercent;
  BYTE Reserved1;
  DWORD BatteryLifeTime;
  DWORD BatteryFullLifeTime;
  BYTE Reserved2;
  BYTE BackupBatteryFlag;
  BYTE BackupBatteryLifePercent;
  BYTE Reserved3;
  DWORD BackupBatteryLifeTime;
  DWORD BackupBatteryFullLifeTime;
} SYSTEM_POWER_STATUS_EX, *PSYSTEM_POWER_STATUS_EX, *LPSYSTEM_POWER_STATUS_EX;

typedef struct _SYSTEM_POWER_STATUS_EX2 {
  BYTE ACLineStatus;
  BYTE BatteryFlag;
  BYTE BatteryLifePercent;
  BYTE Reserved1;
  DWORD BatteryLifeTime;
  DWORD BatteryFullLifeTime;
  BYTE Reserved2;
  BYTE BackupBatteryFlag;
  BYTE BackupBatteryLifePercent;
  BYTE Reserved3;
  DWORD BackupBatteryLifeTime;
  DWORD BackupBatteryFullLifeTime;
  DWORD BatteryVoltage;
  DWORD BatteryCurrent;
  DWORD BatteryAverageCurrent;
  DWORD BatteryAverageInterval;
  DWORD BatterymAHourConsumed;
  DWORD BatteryTemperature;
  DWORD BackupBatteryVoltage;
  BYTE BatteryChemistry;
} SYSTEM_POWER_STATUS_EX2, *PSYSTEM_POWER_STATUS_EX2, *LPSYSTEM_POWER_STATUS_EX2;

BOOL WINAPI GetSystemPowerStatusEx(PSYSTEM_POWER_STATUS_EX pstatus, BOOL fUpdate);
DWORD WINAPI GetSystemPowerStatusEx2(PSYSTEM_POWER_STATUS_EX2 pSystemPowerStatusEx2, DWORD dwLen, BOOL fUpdate);

// ---- windows and input
#define WS_EX_CAPTIONOKBTN 0x80000000L
BOOL WINAPI GetMouseMovePoints(PPOINT pptBuf, UINT nBufPoints, UINT* pnPointsRetrieved);

#ifdef __cplusplus
}
#endif
#endif  // RC_INVOKED
