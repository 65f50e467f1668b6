/*
 * Tests the matching and the prefixing on plain values: a stat structure filled by hand stands for
 * the descriptor, so no journal is needed.
 */
#include "journal_stream.h"

#include <gtest/gtest.h>

namespace {

TEST(JournalStream, OnlyTheNamedFileIsTheJournal) {
  struct stat info {};
  info.st_dev = 25;
  info.st_ino = 123456;
  struct Case {
    const char* variable;
    bool journal;
  };
  // The near misses differ by one in either number, lack one, or carry extra characters.
  const Case cases[] = {
      {"25:123456", true},  {nullptr, false},       {"", false},           {"25:123457", false},
      {"26:123456", false}, {"25:123456x", false},  {"25:", false},        {":123456", false},
      {"25 123456", false}, {"25:123456:1", false}, {"x25:123456", false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(names_journal_stream(c.variable, info), c.journal) << (c.variable ? c.variable : "");
  }
}

TEST(JournalStream, EveryLineGetsThePriority) {
  EXPECT_EQ(with_priority("Error: x\n", Priority::error), "<3>Error: x\n");
  EXPECT_EQ(with_priority("one\ntwo\n", Priority::warning), "<4>one\n<4>two\n");
  // The empty middle line gets a prefix too, but nothing follows the last line feed.
  EXPECT_EQ(with_priority("notes\n\nend\n", Priority::info), "<6>notes\n<6>\n<6>end\n");
  EXPECT_EQ(with_priority("", Priority::info), "");
}

}  // namespace
