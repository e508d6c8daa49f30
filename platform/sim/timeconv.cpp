/*
 * Converts between SYSTEMTIME fields and 100 ns ticks since 1601-01-01 by way of a day count. Both
 * directions share the same leap rule and month table, and both return false on out-of-range input
 * instead of clamping.
 */
#include "platform/sim/timeconv.h"

namespace sim {

namespace {
bool leap(int y) { return (y % 4 == 0 && y % 100 != 0) || y % 400 == 0; }
int monthDays(int y, int m) {
  static const int d[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  return m == 2 && leap(y) ? 29 : d[m - 1];
}
// Days from 1601-01-01 to the given date (proleptic Gregorian).
int64_t daysFrom1601(int y, int m, int d) {
  int64_t yy = y - 1601;
  // Counts the leap days before year y: 1604 gives yy=3 and 1095 days, while 1605 gives yy=4 and
  // 1461 days, one of them a leap day.
  int64_t days = yy * 365 + yy / 4 - yy / 100 + yy / 400;
  for (int i = 1; i < m; ++i) days += monthDays(y, i);
  return days + d - 1;
}
}  // namespace

bool systemTimeToTicks(const SYSTEMTIME& st, int64_t& ticks) {
  if (st.wYear < 1601 || st.wYear > 30827 || st.wMonth < 1 || st.wMonth > 12 || st.wDay < 1 ||
      st.wDay > monthDays(st.wYear, st.wMonth) || st.wHour > 23 || st.wMinute > 59 || st.wSecond > 59 ||
      st.wMilliseconds > 999)
    return false;
  int64_t days = daysFrom1601(st.wYear, st.wMonth, st.wDay);
  int64_t ms = ((days * 24 + st.wHour) * 60 + st.wMinute) * 60000LL + st.wSecond * 1000LL + st.wMilliseconds;
  ticks = ms * kTicksPerMs;
  return true;
}

bool ticksToSystemTime(int64_t ticks, SYSTEMTIME& st) {
  if (ticks < 0) return false;
  int64_t ms = ticks / kTicksPerMs;
  int64_t days = ms / 86400000LL;
  int64_t rem = ms % 86400000LL;
  int y = 1601;
  // 400-year cycles have 146097 days.
  y += static_cast<int>(days / 146097) * 400;
  // The leap pattern repeats every 400 years, so the remaining days are walked year by year from
  // the first year of the cycle.
  days %= 146097;
  while (days >= (leap(y) ? 366 : 365)) {
    days -= leap(y) ? 366 : 365;
    ++y;
  }
  // Years past 30828 are refused before the month walk.
  if (y > 30828) return false;
  int m = 1;
  while (days >= monthDays(y, m)) {
    days -= monthDays(y, m);
    ++m;
  }
  st.wYear = static_cast<WORD>(y);
  st.wMonth = static_cast<WORD>(m);
  st.wDay = static_cast<WORD>(days + 1);
  st.wHour = static_cast<WORD>(rem / 3600000);
  st.wMinute = static_cast<WORD>(rem / 60000 % 60);
  st.wSecond = static_cast<WORD>(rem / 1000 % 60);
  st.wMilliseconds = static_cast<WORD>(rem % 1000);
  // 1 January 1601 was a Monday.
  st.wDayOfWeek = static_cast<WORD>((ticks / kTicksPerMs / 86400000LL + 1) % 7);
  return true;
}

}  // namespace sim
