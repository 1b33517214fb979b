// SYSTEMTIME to milliseconds since 0001-01-01 (proleptic Gregorian) and back,
// and to Unix seconds. Ranges are not checked.
#pragma once

#include <cstdint>

#include "platform/os/wintypes.h"

int64_t SystemTimeToMs(const SYSTEMTIME& time);
uint64_t SystemTimeToUnixTime(const SYSTEMTIME& time);
// The inverse of SystemTimeToMs for counts from 0 on; wDayOfWeek is filled.
SYSTEMTIME MsToSystemTime(int64_t ms);
