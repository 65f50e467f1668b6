/*
 * Checks the replacement of invalid bytes, the position of a cut and the directory names made from
 * a cut revision, with non-ASCII input spelled as escaped bytes.
 */
#include "base/utf8.h"

#include <gtest/gtest.h>

#include <string>

#include "base/installation_layout.h"

TEST(Utf8, InvalidBytesAreReplacedValidTextKept) {
  struct Case {
    // A std::string, so that the case with an embedded NUL keeps both of its bytes.
    std::string text;
    std::string valid;
  } cases[] = {
      {"plain 1.0", "plain 1.0"},
      {"caf\xc3\xa9", "caf\xc3\xa9"},
      {"\xff", "\xef\xbf\xbd"},
      {"a\xc3", "a\xef\xbf\xbd"},                                // cut sequence
      {"\xc0\xaf", "\xef\xbf\xbd\xef\xbf\xbd"},                  // overlong
      {"\xed\xa0\x80", "\xef\xbf\xbd\xef\xbf\xbd\xef\xbf\xbd"},  // surrogate
      {"\xf0\x9f\x98\x80!", "\xf0\x9f\x98\x80!"},
      {std::string("\0x", 2), std::string("\0x", 2)},
  };
  for (const Case& c : cases) EXPECT_EQ(valid_utf8(c.text), c.valid) << c.text;
}

TEST(Utf8, CutEndsOnACharacterBoundary) {
  EXPECT_EQ(utf8_cut(std::string(40, 'a'), 30), 30u);
  EXPECT_EQ(utf8_cut(std::string(29, 'a') + "\xc3\xa9", 30), 29u);
  EXPECT_EQ(utf8_cut(std::string(28, 'a') + "\xc3\xa9", 30), 30u);
  // The three-byte character would end at 31, past the limit of 30, so the cut falls back to its
  // start at 28.
  EXPECT_EQ(utf8_cut(std::string(28, 'a') + "\xe2\x82\xac", 30), 28u);
  EXPECT_EQ(utf8_cut(std::string(29, 'a') + "\xff\xff", 30), 30u);  // invalid bytes: one each
  EXPECT_EQ(utf8_cut("short", 30), 5u);
}

TEST(Utf8, StepDirectoryNamesNeverSplitACharacter) {
  // ASCII revisions keep the names existing installations have.
  EXPECT_EQ(step_directory_name(std::string(35, 'r')), std::string(30, 'r'));
  EXPECT_EQ(step_directory_name("1.0"), "1.0");
  EXPECT_EQ(step_directory_name(std::string(29, 'a') + "\xc3\xa9"), std::string(29, 'a'));
  // The backup path ends in the same cut name as the step directory, which keeps the two paired.
  EXPECT_EQ(step_backup_dir(std::string(29, 'a') + "\xc3\xa9"), "backup/" + std::string(29, 'a'));
}
