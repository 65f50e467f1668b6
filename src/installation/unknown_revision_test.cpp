/*
 * Writes small index files into a scratch directory, runs locate_in_index on them and checks the
 * filled IndexPosition, both directly and as the text index_starts_text makes of it. The warning's
 * text is checked on its own, without an index. Index lines have the form "start end archive
 * size", and lines starting with # are comments.
 */
#include "installation/unknown_revision.h"

#include <gtest/gtest.h>

#include "scratch_dir.h"

namespace {

TEST(UnknownRevision, LocatesTheInstalledRevision) {
  // From 1.0 the walk takes three steps of 10 + 20 + 0 = 30 bytes; from 1.1 it takes two, of 20 +
  // 0 = 20.
  const std::string index =
      "# a comment naming 7.0\n1.0 1.1 a.zip 10\n1.1 1.2 b.zip 20\n1.2 1.3 c.zip 0\n";
  struct Case {
    const char* installed;
    bool known;
    long long steps;
    long long bytes;
  };
  const Case cases[] = {
      {"1.0", true, 3, 30},   // the first start
      {"1.1", true, 2, 20},   // start and end
      {"1.3", true, 0, 0},    // only an end: up to date
      {"1", false, 0, 0},     // a typo
      {"7.0", false, 0, 0},   // named in a comment only
      {"1.1 ", false, 0, 0},  // not a field of its own
  };
  ScratchDir scratch;
  write_text(scratch / "update.rev", index);
  for (const Case& c : cases) {
    IndexPosition position;
    ASSERT_EQ(locate_in_index(scratch / "update.rev", c.installed, position), 0) << c.installed;
    EXPECT_EQ(position.known, c.known) << c.installed;
    EXPECT_EQ(position.steps, c.steps) << c.installed;
    EXPECT_EQ(position.bytes, c.bytes) << c.installed;
  }
}

TEST(UnknownRevision, StopsAtALoopAndTellsAnUnreadableIndex) {
  ScratchDir scratch;
  write_text(scratch / "loop.rev", "1.0 1.1 a.zip 1\n1.1 1.0 b.zip 2\n");
  IndexPosition position;
  ASSERT_EQ(locate_in_index(scratch / "loop.rev", "1.0", position), 0);
  // The step 1.0 to 1.1 counts; the next one leads back to 1.0, where the walk began, and is not
  // counted.
  EXPECT_EQ(position.steps, 1);
  EXPECT_EQ(locate_in_index(scratch / "absent.rev", "1.0", position), -1);
  write_text(scratch / "cut.rev", "1.0 1.1 a.zip 1");
  EXPECT_EQ(locate_in_index(scratch / "cut.rev", "1.0", position), -1);
  // An index with no step at all knows no revision.
  write_text(scratch / "empty.rev", "# nothing yet\n");
  // The position has been through the calls above, so this also shows that no earlier result stays
  // in it.
  ASSERT_EQ(locate_in_index(scratch / "empty.rev", "1.0", position), 0);
  EXPECT_FALSE(position.known);
}

TEST(UnknownRevision, TheWarningNamesTheRevision) {
  // The escape byte in the revision comes out as "?".
  EXPECT_EQ(unknown_revision_warning("1\x1b"),
            "warning: the installed revision 1? is neither the start nor the end of any step in "
            "the repository's index: this installation will not be updated from this repository");
}

TEST(UnknownRevision, NamesWhereTheIndexStarts) {
  struct Case {
    const char* index;
    const char* text;
  };
  // The third index has seven starts, a to m: five are named and 7 - 5 = 2 are counted.
  const Case cases[] = {
      {"1.0 1.1 a.zip 1\n1.1 1.2 b.zip 1\n", "the index starts from 1.0"},
      // Two chains, in the index's order; a revision named twice once.
      {"1.5 1.6 c.zip 1\n1.0 1.1 a.zip 1\n1.5 1.7 d.zip 1\n", "the index starts from 1.5, 1.0"},
      {"a b x 1\nc d x 1\ne f x 1\ng h x 1\ni j x 1\nk l x 1\nm n x 1\n",
       "the index starts from a, c, e, g, i and 2 more"},
      {"1.0 1.1 a.zip 1\n1.1 1.0 b.zip 2\n",
       "the index has no revision to start from: its steps loop"},
      {"# nothing yet\n", "the index holds no step"},
      {"1\x1b 2 a.zip 1\n", "the index starts from 1?"},
  };
  ScratchDir scratch;
  for (const Case& c : cases) {
    write_text(scratch / "update.rev", c.index);
    IndexPosition position;
    // No index here holds 9.9: the call still returns 0 and fills in the chain starts, which do
    // not depend on the installed revision.
    ASSERT_EQ(locate_in_index(scratch / "update.rev", "9.9", position), 0) << c.index;
    EXPECT_EQ(index_starts_text(position), c.text) << c.index;
  }
}

}  // namespace
