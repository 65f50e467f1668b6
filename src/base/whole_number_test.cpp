/*
 * Checks the strict reader against a table of ranges and the lenient one against single words,
 * with most weight on values at or beyond the edge of an integer type.
 */
#include "base/whole_number.h"

#include <gtest/gtest.h>

#include <climits>

TEST(ParseWholeNumber, TakesOnlyAWholeNumberInRange) {
  struct Case {
    const char* text;
    long long lowest, highest;
    std::optional<long long> expected;
  };
  // 4294967297 and 4294967300 are 2^32 + 1 and 2^32 + 4: narrowed to 32 bits they would pass as 1
  // and 4. The cases near LLONG_MAX and LLONG_MIN pair the last value taken with the first one
  // refused.
  const Case cases[] = {
      {"0", 0, 255, 0},
      {"255", 0, 255, 255},
      {"256", 0, 255, std::nullopt},
      {"4294967297", 0, 255, std::nullopt},
      {"4294967300", 0, 255, std::nullopt},
      {"-15555555555555555555", 0, 255, std::nullopt},
      {"-1", 0, 255, std::nullopt},
      {"-1", -5, 5, -1},
      {"-0", 0, 255, std::nullopt},  // no sign where the range has no negative values
      {"4x", 0, 255, std::nullopt},
      {" 4", 0, 255, std::nullopt},
      {"+4", 0, 255, std::nullopt},
      {"", 0, 255, std::nullopt},
      {"-", -5, 5, std::nullopt},
      {"9223372036854775807", 0, LLONG_MAX, LLONG_MAX},
      {"9223372036854775808", 0, LLONG_MAX, std::nullopt},
      {"-9223372036854775808", LLONG_MIN, 0, LLONG_MIN},
      {"-9223372036854775809", LLONG_MIN, 0, std::nullopt},
      {"99999999999999999999999", 0, LLONG_MAX, std::nullopt},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(parse_whole_number(c.text, c.lowest, c.highest), c.expected) << c.text;
  }
}

TEST(LeadingInt, ReadsAsAtoiWithoutWrapping) {
  EXPECT_EQ(leading_int("1080"), 1080);
  EXPECT_EQ(leading_int("  -1"), -1);
  EXPECT_EQ(leading_int("12abc"), 12);
  EXPECT_EQ(leading_int("abc"), 0);
  EXPECT_EQ(leading_int("4294967297"), INT_MAX);  // atoi would give 1
  EXPECT_EQ(leading_int("-4294967297"), INT_MIN);
  // Too many digits for 64 bits, so this holds only if reading stops before the magnitude itself
  // wraps.
  EXPECT_EQ(leading_int("99999999999999999999999999"), INT_MAX);
}
