/*
 * Runs ParseHttpDate over a table of header texts, both well formed and damaged, and compares the
 * verdict and, for accepted texts, the date fields.
 */
#include <gtest/gtest.h>

#include <string>

#include "base/net/ghttprequest.h"
#include "tests/fixtures/base/system_time.h"

namespace {

TEST(HttpDate, ReadsTheDateHeader) {
  struct Case {
    std::string text;
    // Whether the text must be accepted; refused entries leave the date below zeroed, and it is
    // not compared.
    bool ok;
    SYSTEMTIME date{};  // year, month, weekday, day, hour, minute, second, ms
  } cases[] = {
      {"Sun, 06 Nov 1994 08:49:37 GMT", true, {1994, 11, 0, 6, 8, 49, 37, 0}},
      {"wed, 9 jun 2021 23:59:60 gmt", true, {2021, 6, 3, 9, 23, 59, 60, 0}},
      // A full day name is longer than the field: it is cut, not overflowed.
      {"Wednesday, 09 June 2021 10:18:14 GMT", true, {2021, 6, 3, 9, 10, 18, 14, 0}},
      {"Saturdayyyyyyyyyyyyyyyyyyyyyyyyyyyyyyyyyyyyyyyyyyyyyyyyyyyy, 01 Jan 2000 00:00:00 GMT", true,
       {2000, 1, 6, 1, 0, 0, 0, 0}},
      // Names that match nothing: day of week 7, month 12.
      {"Xyz, 06 Foo 1994 08:49:37 GMT", true, {1994, 12, 7, 6, 8, 49, 37, 0}},
      {"Sun, 06 Nov 1994 08:49:37 PST", false},
      {"Sun, 06 Nov 1994 08:49:37 GMTXXXXXXXXXXXXXXXXXXXXXXXXXXXXXXXXXXXXXXX", false},
      {"Sun, 06 Novemberrrrrrrrrrrrrrrrrrrrrrrrrrrrrrrrrrrrrrrrrrrr 1994 08:49:37 GMT", false},
      {"Sun, 06 Nov 1994 25:49:37 GMT", false},
      {"Sun, 00 Nov 1994 08:49:37 GMT", false},
      {"Sun, 06 Nov 99999999999999999999 08:49:37 GMT", false},
      {"Sun, -6 Nov 1994 08:49:37 GMT", false},
      {"Sun 06 Nov 1994 08:49:37 GMT", false},
      {"", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    SYSTEMTIME date{};
    // A wrong verdict ends the whole test, and the trace above names the text that caused it.
    ASSERT_EQ(ParseHttpDate(c.text.c_str(), &date), c.ok);
    if (!c.ok) continue;
    EXPECT_TRUE(castdesk::test::SameDateAndTime(date, c.date));
    // The weekday is taken from the name in the text and not worked out from the date: Xyz gives 7
    // although the 6th is a real day.
    EXPECT_EQ(date.wDayOfWeek, c.date.wDayOfWeek);
    EXPECT_EQ(date.wMilliseconds, c.date.wMilliseconds);
  }
}

}  // namespace
