// Power and battery status.
#pragma once
#include <cstddef>
#include "win/kernel.h"

// ACLineStatus values; AC_LINE_UNKNOWN is a value of its own, not a combination of the others.
#define AC_LINE_OFFLINE 0x00
#define AC_LINE_ONLINE 0x01
#define AC_LINE_BACKUP_POWER 0x02
#define AC_LINE_UNKNOWN 0xFF

// BatteryFlag bits, combined with |: a high, charging battery reads 0x09. BATTERY_FLAG_UNKNOWN has
// all bits set and is compared whole, not tested bit by bit.
#define BATTERY_FLAG_HIGH 0x01
#define BATTERY_FLAG_LOW 0x02
#define BATTERY_FLAG_CRITICAL 0x04
#define BATTERY_FLAG_CHARGING 0x08
#define BATTERY_FLAG_NO_BATTERY 0x80
#define BATTERY_FLAG_UNKNOWN 0xFF

// BatteryLifePercent holds 0 to 100, or this value when unknown; the life times hold seconds, or
// BATTERY_LIFE_UNKNOWN.
#define BATTERY_PERCENTAGE_UNKNOWN 0xFF
#define BATTERY_LIFE_UNKNOWN 0xFFFFFFFFu

#define BATTERY_CHEMISTRY_LION 0x04
#define BATTERY_CHEMISTRY_UNKNOWN 0xFF

// The reserved bytes keep each DWORD on a 4-byte boundary, and the size check below pins the
// record at 24 bytes.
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
static_assert(sizeof(SYSTEM_POWER_STATUS_EX) == 24);

// Begins with the same 24 bytes as SYSTEM_POWER_STATUS_EX, so that part reads the same either way;
// the offset checks pin where the extra fields start and end.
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
  DWORD BatteryVoltage;          // mV
  DWORD BatteryCurrent;          // mA, signed: negative while discharging
  DWORD BatteryAverageCurrent;   // mA
  DWORD BatteryAverageInterval;  // ms
  DWORD BatterymAHourConsumed;
  DWORD BatteryTemperature;      // 0.1 degrees Celsius
  DWORD BackupBatteryVoltage;    // mV
  BYTE BatteryChemistry;
} SYSTEM_POWER_STATUS_EX2, *PSYSTEM_POWER_STATUS_EX2, *LPSYSTEM_POWER_STATUS_EX2;
// The 52 bytes up to BatteryChemistry, its one byte and 3 bytes of padding to DWORD alignment make
// 56.
static_assert(sizeof(SYSTEM_POWER_STATUS_EX2) == 56);
static_assert(offsetof(SYSTEM_POWER_STATUS_EX2, BatteryVoltage) == 24);
static_assert(offsetof(SYSTEM_POWER_STATUS_EX2, BatteryChemistry) == 52);

// TRUE and the record filled, or FALSE with the record untouched.
BOOL GetSystemPowerStatusEx(PSYSTEM_POWER_STATUS_EX pstatus, BOOL fUpdate);
// Bytes written (at most dwLen, at most the record's size), or 0 with the record untouched.
DWORD GetSystemPowerStatusEx2(PSYSTEM_POWER_STATUS_EX2 pSystemPowerStatusEx2, DWORD dwLen, BOOL fUpdate);
