/*
 * Checks the reading and writing of UTC times and the search for the expiry line in an index.
 * Times that parse are written back and must give the same text, so the two directions are held to
 * each other. The index table covers the three results: one line found, none there, and a tagged
 * line that is malformed or repeated.
 */
#include "revision/index_expiry.h"

#include <gtest/gtest.h>

namespace {

TEST(UtcTime, OnlyTheExactFormOfARealTime) {
  struct Case {
    const char* text;
    // -1 is also the real time one second before 1970, so that second cannot stand in this table
    // as a valid case.
    std::time_t time;  // -1: refused
  } cases[] = {
      {"1970-01-01T00:00:00Z", 0},
      {"2030-01-01T00:00:00Z", 1893456000},
      {"2028-02-29T23:59:59Z", 1835481599},  // leap day
      {"2027-02-29T00:00:00Z", -1},          // no leap day that year
      {"2030-13-01T00:00:00Z", -1},
      {"2030-00-10T00:00:00Z", -1},
      {"2030-04-31T00:00:00Z", -1},
      {"2030-01-01T24:00:00Z", -1},
      {"2030-01-01T00:60:00Z", -1},
      {"2030-01-01T00:00:60Z", -1},
      {"2030-01-01T00:00:00", -1},   // no Z
      {"2030-01-01 00:00:00Z", -1},  // no T
      {"2030-01-01T00:00:00z", -1},
      {"2030-1-01T00:00:00Z", -1},
      {"2030-01-01T00:00:00+00:00", -1},
      {"+030-01-01T00:00:00Z", -1},
      {"", -1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    std::optional<std::time_t> time = parse_utc_time(c.text);
    if (c.time == -1) {
      EXPECT_FALSE(time);
    } else {
      ASSERT_TRUE(time);
      // For 2030-01-01: 60 * 365 + 15 leap days = 21915 days, times 86400 = 1893456000.
      EXPECT_EQ(*time, c.time);
      EXPECT_EQ(format_utc_time(*time), c.text);
    }
  }
}

// tm_year is an int counted from 1900, so the largest year is 2147483647 + 1900 = 2147485547, a
// sum that must be made in a wider type than int.
TEST(UtcTime, FarYearsAreShownWithoutOverflow) {
  // The last year the calendar's fields hold, and a time beyond it.
  EXPECT_EQ(format_utc_time(67768036160140800), "2147485547-01-01T00:00:00Z");
  // gmtime_r fails here, so the number itself is shown after "@".
  EXPECT_EQ(format_utc_time(999999999999999999), "@999999999999999999");
}

TEST(IndexExpiry, FindsTheOneExpiresLine) {
  struct Case {
    const char* what;
    const char* index;
    int result;
    std::time_t expires;
  } cases[] = {
      {"first line", "#expires 2030-01-01T00:00:00Z\n3.0 3.1 u.zip 5\n", 1, 1893456000},
      {"after steps, blanks around, CR LF",
       "3.0 3.1 u.zip 5\n \t#expires\t2030-01-01T00:00:00Z\r\n", 1, 1893456000},
      {"last line without newline", "3.0 3.1 u.zip 5\n#expires 2030-01-01T00:00:00Z", 1,
       1893456000},
      {"none", "# comment\n3.0 3.1 u.zip 5\n", 0, 0},
      {"other comments that look alike", "#expires-at 2030-01-01T00:00:00Z\n# expires x\n", 0, 0},
      {"not in the first field", "3.0 #expires 2030-01-01T00:00:00Z\n", 0, 0},
      {"no time", "#expires\n", -1, 0},
      {"bad time", "#expires 2030-02-30T00:00:00Z\n", -1, 0},
      {"a word after the time", "#expires 2030-01-01T00:00:00Z later\n", -1, 0},
      {"two lines", "#expires 2030-01-01T00:00:00Z\n#expires 2031-01-01T00:00:00Z\n", -1, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    std::time_t expires = 0;
    EXPECT_EQ(find_index_expiry(c.index, expires), c.result);
    // The time is compared only on success: with two lines the first has already been stored when
    // the second gives -1.
    if (c.result == 1) {
      EXPECT_EQ(expires, c.expires);
    }
  }
}

}  // namespace
