/*
 * Reads the real-time clock once for each call, so that all fields of the record belong to the
 * same instant.
 */
#include "platform/os/systime.h"

#include <ctime>

namespace {
void Fill(SYSTEMTIME* out, const tm& t, long nanoseconds) {
  // tm counts years from 1900 and months from 0: 125 and 0 become 2025 and 1.
  out->wYear = WORD(t.tm_year + 1900);
  out->wMonth = WORD(t.tm_mon + 1);
  out->wDayOfWeek = WORD(t.tm_wday);
  out->wDay = WORD(t.tm_mday);
  out->wHour = WORD(t.tm_hour);
  out->wMinute = WORD(t.tm_min);
  // A leap second, 60, is reported as 59.
  out->wSecond = WORD(t.tm_sec > 59 ? 59 : t.tm_sec);
  out->wMilliseconds = WORD(nanoseconds / 1000000);
}

// Now, broken down by localtime_r or gmtime_r.
void FillNow(SYSTEMTIME* out, tm* (*breakDown)(const time_t*, tm*)) {
  timespec ts{};
  clock_gettime(CLOCK_REALTIME, &ts);
  tm t{};
  breakDown(&ts.tv_sec, &t);
  Fill(out, t, ts.tv_nsec);
}
}  // namespace

void GetLocalTime(SYSTEMTIME* time) { FillNow(time, localtime_r); }

void GetSystemTime(SYSTEMTIME* time) { FillNow(time, gmtime_r); }
