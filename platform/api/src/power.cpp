// Power status over the simulated device's power and battery.
#include <algorithm>
#include <cstring>

#include "platform/sim/device.h"
#include "platform/sim/faults.h"
#include "platform/sim/hardware.h"
#include "windows.h"

namespace {

// What the battery driver reports for the hardware's state; a 3-hour Li-ion pack.
// A faulty unit reports what its charger detection and gauge tell it.
SYSTEM_POWER_STATUS_EX2 status(const sim::Hardware& hw, const sim::Faults& f) {
  SYSTEM_POWER_STATUS_EX2 s{};
  // A gauge fault replaces the reading only when the hardware knows its charge, so an unknown
  // charge stays unknown even on a faulty unit.
  const int pct = f.batteryGauge && hw.batteryPercent() != BATTERY_PERCENTAGE_UNKNOWN ? *f.batteryGauge
                                                                                       : hw.batteryPercent();
  const bool known = pct != BATTERY_PERCENTAGE_UNKNOWN;
  // An undetected charger only turns an online line into offline; any other line status passes
  // through unchanged.
  const uint8_t line =
      f.chargerUndetected && hw.acLineStatus() == AC_LINE_ONLINE ? uint8_t(AC_LINE_OFFLINE) : hw.acLineStatus();
  const bool onAc = line == AC_LINE_ONLINE;
  s.ACLineStatus = line;
  s.BatteryLifePercent = BYTE(pct);
  if (!known) {
    s.BatteryFlag = BATTERY_FLAG_UNKNOWN;
  } else {
    // Levels from 33 to 66 inclusive set no level flag: 70 gives HIGH, 50 gives 0, 20 gives LOW
    // and 3 gives CRITICAL.
    s.BatteryFlag = pct > 66 ? BATTERY_FLAG_HIGH : pct < 5 ? BATTERY_FLAG_CRITICAL : pct < 33 ? BATTERY_FLAG_LOW : 0;
    if (onAc && pct < 100) s.BatteryFlag |= BATTERY_FLAG_CHARGING;
  }
  constexpr DWORD kFullSeconds = 3 * 3600;
  s.BatteryFullLifeTime = known ? kFullSeconds : BATTERY_LIFE_UNKNOWN;
  // Remaining time is reported only on battery and scales the full life linearly: 10800 / 100 =
  // 108 seconds per percent, so 40% gives 4320 seconds.
  s.BatteryLifeTime = known && !onAc ? kFullSeconds / 100 * DWORD(pct) : BATTERY_LIFE_UNKNOWN;
  s.BackupBatteryFlag = BATTERY_FLAG_HIGH;
  s.BackupBatteryLifePercent = 100;
  s.BackupBatteryLifeTime = BATTERY_LIFE_UNKNOWN;
  s.BackupBatteryFullLifeTime = BATTERY_LIFE_UNKNOWN;
  s.BatteryVoltage = known ? DWORD(3500 + 7 * pct) : 0;
  // Discharge is negative, and the conversion to DWORD keeps its two's-complement bit pattern in
  // both current fields.
  const int32_t mA = !known ? 0 : onAc ? (pct < 100 ? 450 : 0) : -220;
  s.BatteryCurrent = DWORD(mA);
  s.BatteryAverageCurrent = DWORD(mA);
  s.BatteryAverageInterval = 1000;
  s.BatteryTemperature = 250;
  s.BackupBatteryVoltage = 3000;
  s.BatteryChemistry = known ? BATTERY_CHEMISTRY_LION : BATTERY_CHEMISTRY_UNKNOWN;
  return s;
}

}  // namespace

DWORD GetSystemPowerStatusEx2(PSYSTEM_POWER_STATUS_EX2 p, DWORD len, BOOL) {
  auto& d = sim::dev();
  d.sched().checkKilled();
  if (!p || len == 0) return sim::fail(ERROR_INVALID_PARAMETER, DWORD(0));
  if (d.hw().powerQueryFails()) return sim::fail(ERROR_DEVICE_NOT_AVAILABLE, DWORD(0));
  const SYSTEM_POWER_STATUS_EX2 s = status(d.hw(), d.config().faults);
  // A shorter buffer receives only the leading len bytes of the record, and the return value tells
  // how many bytes were written.
  const DWORD n = std::min<DWORD>(len, sizeof s);
  std::memcpy(p, &s, n);
  return n;
}

BOOL GetSystemPowerStatusEx(PSYSTEM_POWER_STATUS_EX p, BOOL) {
  auto& d = sim::dev();
  d.sched().checkKilled();
  if (!p) return sim::fail(ERROR_INVALID_PARAMETER, FALSE);
  if (d.hw().powerQueryFails()) return sim::fail(ERROR_DEVICE_NOT_AVAILABLE, FALSE);
  const SYSTEM_POWER_STATUS_EX2 s = status(d.hw(), d.config().faults);
  static_assert(offsetof(SYSTEM_POWER_STATUS_EX2, BatteryVoltage) == sizeof(SYSTEM_POWER_STATUS_EX));
  std::memcpy(p, &s, sizeof *p);  // the same fields lead both records
  return TRUE;
}
