// Keeps the daylight flag, and with "AutoDST" the local clock, in step with the
// daylight-saving rules of the time zone.
#include "launcher/launcher.h"

namespace {

const TCHAR kTzChangeEvent[] = _T("DSTTzChange");
const TCHAR kTimeChangeEvent[] = _T("DSTTimeChange");
const TCHAR kTransitionEvent[] = _T("ShellDSTEvent");
// Each path ends in the name of the event above it, so a registration under that path sets that
// named event.
const TCHAR kTzChangePath[] = _T("\\\\.\\Notifications\\NamedEvents\\DSTTzChange");
const TCHAR kTimeChangePath[] = _T("\\\\.\\Notifications\\NamedEvents\\DSTTimeChange");
const TCHAR kTransitionPath[] = _T("\\\\.\\Notifications\\NamedEvents\\ShellDSTEvent");

// Days before each month in a non-leap year; the thirteenth entry is the full year.
const int kDaysBeforeMonth[13] = {0, 31, 59, 90, 120, 151, 181, 212, 243, 273, 304, 334, 365};
const int kDaysInMonth[12] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};

// FILETIME counts 100 ns units: 60 s × 10,000,000.
const LONGLONG kTicksPerMinute = 600000000LL;

// The FILETIME starts zeroed, so a date that fails to convert gives 0 ticks.
LONGLONG Ticks(const SYSTEMTIME& st) {
  FILETIME ft;
  ft.dwLowDateTime = 0;
  ft.dwHighDateTime = 0;
  SystemTimeToFileTime(&st, &ft);
  return static_cast<LONGLONG>((static_cast<ULONGLONG>(ft.dwHighDateTime) << 32) | ft.dwLowDateTime);
}

LONGLONG NowTicks() {
  SYSTEMTIME now;
  GetLocalTime(&now);
  return Ticks(now);
}

// A zero month in either date means the zone has no transitions.
bool HasDaylightTime(const TIME_ZONE_INFORMATION& tz) {
  return tz.StandardDate.wMonth != 0 && tz.DaylightDate.wMonth != 0;
}

void ClearRegistrations() {
  CeRunAppAtEvent(kTzChangePath, NOTIFICATION_EVENT_NONE);
  CeRunAppAtEvent(kTimeChangePath, NOTIFICATION_EVENT_NONE);
  CeRunAppAtTime(kTransitionPath, NULL);
}

HANDLE RegisterEvent(LPCWSTR name, LPCWSTR path, LONG which) {
  // Auto-reset, so each signal wakes one wait and then clears itself.
  HANDLE h = CreateEventW(NULL, FALSE, FALSE, name);
  if (h == NULL) return NULL;
  if (!CeRunAppAtEvent(path, which)) {
    CloseHandle(h);
    return NULL;
  }
  return h;
}

}  // namespace

namespace {
DstState g_dst;
}

DstState& Dst() { return g_dst; }

// Gregorian rule: 2024 gives 1, 1900 gives 0, 2000 gives 1.
int IsLeapYear(int year) { return (year % 4 == 0 && (year % 100 != 0 || year % 400 == 0)) ? 1 : 0; }

// Adds year, leap-day and days-before-month offsets, with its own branches for 1752 and earlier,
// and ResolveTransitionDate compares the result with wDayOfWeek.
int DayOfWeek(int year, int month, int day) {
  int t = year + (year - 1) / 4;
  if (year > 1752)
    t += ((year - 1601) / 400) - ((year - 1701) / 100) - 7;
  else if (year == 1752 && month > 9)
    t += -7;
  else
    t += 4;
  t += kDaysBeforeMonth[month - 1];
  if (month > 2 && year % 4 == 0 && (year <= 1750 || year % 100 != 0 || year % 400 == 0)) t += 1;
  return (t % 7 + day) % 7;
}

// Turns a yearless rule date in place into a real date. wDay 1 to 4 picks that occurrence of
// wDayOfWeek in the month, and 5 picks the last one. A date already past is resolved again for the
// next year. Always returns 0.
int ResolveTransitionDate(SYSTEMTIME* date) {
  DstState& dst = Dst();
  SYSTEMTIME now;
  GetLocalTime(&now);
  SYSTEMTIME original = *date;

  if (date->wYear == 0) date->wYear = now.wYear;
  // A month the calendar tables do not have (a zone set by another program) names no day.
  if (date->wMonth < 1 || date->wMonth > 12) {
    dst.resolving = 0;
    return 0;
  }
  if (date->wDay >= 1 && date->wDay <= 4) {
    int w1 = DayOfWeek(date->wYear, date->wMonth, 1);
    // Example: second Sunday (wDay 2, wDayOfWeek 0) in a month whose 1st is a Wednesday (w1 3)
    // gives 1 + 4 + 7 = 12.
    date->wDay = static_cast<WORD>(1 + ((date->wDayOfWeek - w1 + 7) % 7) + 7 * (date->wDay - 1));
  } else if (date->wDay == 5) {
    int last = kDaysInMonth[date->wMonth - 1];
    if (date->wMonth == 2 && IsLeapYear(date->wYear)) last += 1;
    int wl = DayOfWeek(date->wYear, date->wMonth, last);
    // Example: last Sunday of a 31-day month ending on a Thursday (wl 4) gives 31 − 4 = 27.
    date->wDay = static_cast<WORD>(last - ((wl - date->wDayOfWeek + 7) % 7));
  }

  // The resolving flag limits this to one retry for the next year, starting again from the
  // unresolved rule.
  if (!dst.resolving && Ticks(*date) < Ticks(now)) {
    dst.resolving = 1;
    WORD year = date->wYear;
    *date = original;
    date->wYear = static_cast<WORD>(year + 1);
    ResolveTransitionDate(date);
  }
  dst.resolving = 0;
  return 0;
}

// Sets dst.state to 1 for standard and 2 for daylight, and sets the platform's daylight flag to
// match.
void EvaluateDstState() {
  DstState& dst = Dst();
  TIME_ZONE_INFORMATION tz;
  DWORD zoneId = GetTimeZoneInformation(&tz);
  if (!HasDaylightTime(tz)) {
    if (zoneId != TIME_ZONE_ID_STANDARD) SetDaylightTime(FALSE);
    dst.state = 1;
    return;
  }
  LONGLONG now = NowTicks();
  if (tz.StandardDate.wYear == 0) ResolveTransitionDate(&tz.StandardDate);
  if (tz.DaylightDate.wYear == 0) ResolveTransitionDate(&tz.DaylightDate);
  LONGLONG toStandard = Ticks(tz.StandardDate) - now;
  LONGLONG toDaylight = Ticks(tz.DaylightDate) - now;
  // Both dates lie ahead, so if the return to standard comes first the clock is now inside
  // daylight time.
  if (toStandard < toDaylight) {
    SetDaylightTime(TRUE);
    dst.state = 2;
  } else {
    SetDaylightTime(FALSE);
    dst.state = 1;
  }
}

// Schedules the named event at the next transition for the current state. It returns NULL when the
// zone has none, the state is unknown, or the date is not in the future.
HANDLE ArmTransitionEvent() {
  TIME_ZONE_INFORMATION tz;
  memset(&tz, 0, sizeof(tz));
  GetTimeZoneInformation(&tz);
  if (!HasDaylightTime(tz)) return NULL;

  SYSTEMTIME next;
  if (Dst().state == 1)
    next = tz.DaylightDate;
  else if (Dst().state == 2)
    next = tz.StandardDate;
  else
    return NULL;
  if (next.wYear == 0) ResolveTransitionDate(&next);
  if (Ticks(next) <= NowTicks()) return NULL;

  HANDLE h = CreateEventW(NULL, FALSE, FALSE, kTransitionEvent);
  if (h == NULL) return NULL;
  if (!CeRunAppAtTime(kTransitionPath, &next)) {
    CloseHandle(h);
    return NULL;
  }
  return h;
}

// Returns 0 when the key is missing, and also when the value cannot be read, since value starts at
// 0.
DWORD ReadAutoDst() {
  HKEY hKey = NULL;
  if (RegOpenKeyExW(HKEY_LOCAL_MACHINE, _T("Software\\Microsoft\\Clock"), 0, 0, &hKey) != ERROR_SUCCESS) return 0;
  DWORD value = 0;
  DWORD size = sizeof(value);
  RegQueryValueExW(hKey, _T("AutoDST"), NULL, NULL, reinterpret_cast<LPBYTE>(&value), &size);
  RegCloseKey(hKey);
  return value;
}

void WaitAndApply(HANDLE handles[3]) {
  // The only optional handle is the last one, so a count of 2 simply leaves it off.
  DWORD count = handles[2] != NULL ? 3 : 2;
  DWORD result = WaitForMultipleObjects(count, handles, FALSE, INFINITE);

  // Registrations go before the clock moves, or the move would wake this service.
  ClearRegistrations();
  for (int i = 0; i < 3; ++i) {
    if (handles[i] != NULL) CloseHandle(handles[i]);
    handles[i] = NULL;
  }

  // A zone or time change only re-evaluates the flag; the clock is not moved.
  if (result == WAIT_OBJECT_0 || result == WAIT_OBJECT_0 + 1) {
    EvaluateDstState();
    return;
  }
  if (result != WAIT_OBJECT_0 + 2) return;
  if (ReadAutoDst() == 0) return;

  DstState& dst = Dst();
  LONGLONG now = NowTicks();
  TIME_ZONE_INFORMATION tz;
  memset(&tz, 0, sizeof(tz));
  GetTimeZoneInformation(&tz);
  // DaylightBias is in minutes; −60 gives −36,000,000,000 ticks, so leaving daylight sets the
  // clock back an hour and entering it sets the clock forward an hour.
  LONGLONG shift = static_cast<LONGLONG>(tz.DaylightBias) * kTicksPerMinute;
  LONGLONG moved;
  if (dst.state == 2) {
    moved = now + shift;
    dst.state = 1;
    SetDaylightTime(FALSE);
  } else {
    moved = now - shift;
    dst.state = 2;
    SetDaylightTime(TRUE);
  }
  FILETIME ft;
  ft.dwLowDateTime = static_cast<DWORD>(static_cast<ULONGLONG>(moved));
  ft.dwHighDateTime = static_cast<DWORD>(static_cast<ULONGLONG>(moved) >> 32);
  SYSTEMTIME st;
  if (FileTimeToSystemTime(&ft, &st)) SetLocalTime(&st);
}

// The clock runs on through a power-off in the time it was kept in, which the
// platform's flag still tells: a transition passed meanwhile, or due this very
// instant, is made once at start, as the service would have made it.
static void CatchUpTransition(DWORD keptZoneId) {
  DstState& dst = Dst();
  TIME_ZONE_INFORMATION tz;
  memset(&tz, 0, sizeof(tz));
  GetTimeZoneInformation(&tz);
  if (!HasDaylightTime(tz)) return;
  // The flag read at start says which time the clock ran in while the device was off.
  LONG kept = keptZoneId == TIME_ZONE_ID_DAYLIGHT ? 2 : 1;
  LONGLONG now = NowTicks();
  if (tz.StandardDate.wYear == 0) ResolveTransitionDate(&tz.StandardDate);
  if (tz.DaylightDate.wYear == 0) ResolveTransitionDate(&tz.DaylightDate);
  LONGLONG toStandard = Ticks(tz.StandardDate) - now;
  LONGLONG toDaylight = Ticks(tz.DaylightDate) - now;
  LONGLONG shift = static_cast<LONGLONG>(tz.DaylightBias) * kTicksPerMinute;
  LONG state = dst.state;
  // A transition due at this very instant counts as already made.
  if (kept == 1 && toDaylight == 0) state = 2;
  if (kept == 2 && toStandard == 0) state = 1;
  // On standard time, the hour before the return to it is the hour that repeats.
  if (kept == 1 && toStandard >= 0 && toStandard <= -shift) state = 1;
  // Nothing is done when the zone needs the state the clock was kept in and that the service
  // already holds.
  if (state == kept && state == dst.state) return;
  if (ReadAutoDst() == 0) return;

  if (state != dst.state) {
    dst.state = state;
    SetDaylightTime(state == 2 ? TRUE : FALSE);
  }
  if (state == kept) return;
  // Same direction as in WaitAndApply: from daylight to standard adds the negative shift.
  LONGLONG moved = state == 1 ? now + shift : now - shift;
  FILETIME ft;
  ft.dwLowDateTime = static_cast<DWORD>(static_cast<ULONGLONG>(moved));
  ft.dwHighDateTime = static_cast<DWORD>(static_cast<ULONGLONG>(moved) >> 32);
  SYSTEMTIME st;
  if (FileTimeToSystemTime(&ft, &st)) SetLocalTime(&st);
}

DWORD WINAPI DstThreadProc(LPVOID) {
  ClearRegistrations();
  TIME_ZONE_INFORMATION kept;
  // Read before EvaluateDstState, which may change the platform's daylight flag that this reports.
  DWORD keptZoneId = GetTimeZoneInformation(&kept);
  EvaluateDstState();
  CatchUpTransition(keptZoneId);
  // Each round registers again, because WaitAndApply clears the registrations and closes every
  // handle.
  for (;;) {
    HANDLE handles[3];
    handles[0] = RegisterEvent(kTzChangeEvent, kTzChangePath, NOTIFICATION_EVENT_TZ_CHANGE);
    handles[1] = RegisterEvent(kTimeChangeEvent, kTimeChangePath, NOTIFICATION_EVENT_TIME_CHANGE);
    handles[2] = ArmTransitionEvent();
    // Without both change events there is nothing to wait on, and the thread ends.
    if (handles[0] == NULL || handles[1] == NULL) return 0;
    WaitAndApply(handles);
  }
}
