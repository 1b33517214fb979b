/*
 * Converts between calendar fields and milliseconds counted from 0001-01-01, which is day 0.
 * DaysOf turns a date into days with a closed formula, and MsToSystemTime undoes it by peeling off
 * calendar cycles. Fields are not range-checked.
 */
#include "base/timeutil.h"

namespace {
int64_t DaysOf(int32_t y, int32_t m, int32_t d) {
  int32_t notLeap = ((y % 4 != 0 || y % 100 == 0) && y % 400 != 0) ? 1 : 0;
  // (m + (m > 7)) / 2 counts the extra days of 31-day months, shifted from August because July and
  // August both have 31. The 396 makes 0001-01-01 come out as 0.
  return 365 * int64_t(y) + (y - 1) / 4 - (y - 1) / 100 + (y - 1) / 400 + 30 * m +
         (m + (m > 7 ? 1 : 0)) / 2 - (m > 2 ? 1 : 0) * (notLeap + 1) + d - 396;
}
bool IsLeap(int64_t y) { return (y % 4 == 0 && y % 100 != 0) || y % 400 == 0; }
}  // namespace

int64_t SystemTimeToMs(const SYSTEMTIME& t) {
  int64_t days = DaysOf(t.wYear, t.wMonth, t.wDay);
  return ((days * 86400 + int64_t(t.wHour) * 3600 + int64_t(t.wMinute) * 60 + t.wSecond) * 1000) +
         t.wMilliseconds;
}

uint64_t SystemTimeToUnixTime(const SYSTEMTIME& t) {
  SYSTEMTIME epoch{1970, 1, 0, 1, 0, 0, 0, 0};
  // Expects a time from 1970 on; milliseconds are dropped.
  return uint64_t(SystemTimeToMs(t) - SystemTimeToMs(epoch)) / 1000;
}

SYSTEMTIME MsToSystemTime(int64_t ms) {
  SYSTEMTIME t{};
  if (ms < 0) ms = 0;
  int64_t days = ms / 86400000;
  int64_t rest = ms % 86400000;
  t.wMilliseconds = WORD(rest % 1000);
  rest /= 1000;
  t.wSecond = WORD(rest % 60);
  rest /= 60;
  t.wMinute = WORD(rest % 60);
  t.wHour = WORD(rest / 60);
  t.wDayOfWeek = WORD((days + 1) % 7);  // 0001-01-01 was a Monday
  // 400-year cycles of 146097 days, then centuries, 4-year cycles and years.
  int64_t year = 1 + 400 * (days / 146097);
  days %= 146097;
  int64_t centuries = days / 36524;
  // The last day of a 400-year cycle, 146096, divides to 4 but still belongs to the fourth
  // century.
  if (centuries == 4) centuries = 3;
  year += 100 * centuries;
  days -= centuries * 36524;
  year += 4 * (days / 1461);
  days %= 1461;
  int64_t years = days / 365;
  // Likewise day 1460, the 366th day of a leap year.
  if (years == 4) years = 3;
  year += years;
  days -= years * 365;
  static const int kMonthDays[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  int month = 0;
  for (; month < 12; ++month) {
    int length = kMonthDays[month] + (month == 1 && IsLeap(year) ? 1 : 0);
    if (days < length) break;
    days -= length;
  }
  t.wYear = WORD(year);
  t.wMonth = WORD(month + 1);
  t.wDay = WORD(days + 1);
  return t;
}
