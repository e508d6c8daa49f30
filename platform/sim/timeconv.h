// SYSTEMTIME <-> FILETIME ticks (100 ns since 1 January 1601), as Win32 computes them.
#pragma once
#include <cstdint>
#include "win/types.h"

namespace sim {
constexpr int64_t kTicksPerMs = 10000;
constexpr int64_t kTicksPerMinute = 600000000;
bool systemTimeToTicks(const SYSTEMTIME& st, int64_t& ticks);  // false on invalid fields
bool ticksToSystemTime(int64_t ticks, SYSTEMTIME& st);         // false when out of range
}  // namespace sim
