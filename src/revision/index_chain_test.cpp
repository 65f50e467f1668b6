/*
 * Checks the chain read from small index files written to a scratch directory. The first test runs
 * a table of indexes, among them steps out of order, loops and images alone, and compares the
 * revisions, the number of steps and the furthest image. The second keeps one index of four
 * revisions and moves the limit along it, then asks for known and unknown names and for a file
 * that does not exist.
 */
#include "revision/index_chain.h"

#include <gtest/gtest.h>

#include "scratch_dir.h"

namespace {

using IndexChainTest = InScratchDir;

using Revisions = std::vector<std::string>;

TEST_F(IndexChainTest, ChainRunsFromTheRevisionNoStepLeadsToAndPlacesTheImages) {
  struct Case {
    const char* index;
    Revisions chain;
    const char* furthest_at_end;  // the image furthest along, "" for none
  };
  const Case cases[] = {
      {"1.1 1.2 b.zip 1\n1.0 1.1 a.zip 1\n#full 1.1 f11.zip 5\n1.2 1.3 c.zip 1\n",
       {"1.0", "1.1", "1.2", "1.3"},
       "1.1"},
      {"#full 1.3 f13.zip 5\n#full 1.1 f11.zip 5\n1.0 1.1 a.zip 1\n1.1 1.2 b.zip 1\n"
       "1.2 1.3 c.zip 1\n",
       {"1.0", "1.1", "1.2", "1.3"},
       "1.3"},
      // An image of a revision off the chain is not taken.
      {"1.0 1.1 a.zip 1\n#full 0.5 f05.zip 5\n", {"1.0", "1.1"}, ""},
      // A loop ends the chain before the step back.
      {"1.0 1.1 a.zip 1\n1.1 1.2 b.zip 1\n1.2 1.1 c.zip 1\n#full 1.2 f.zip 1\n",
       {"1.0", "1.1", "1.2"},
       "1.2"},
      // No revision starts it: no chain.
      {"1.0 1.1 a.zip 1\n1.1 1.0 b.zip 1\n#full 1.1 f.zip 1\n", {}, ""},
      // An index of images alone: its last image is the head.
      {"#full 2.0 f20.zip 1\n#full 2.1 f21.zip 1\n", {"2.1"}, "2.1"},
      {"", {}, ""},
  };
  for (const Case& c : cases) {
    write("update.rev", c.index);
    IndexChain chain;
    ASSERT_EQ(read_index_chain("update.rev", chain), 0) << c.index;
    EXPECT_EQ(chain.revisions, c.chain) << c.index;
    // One step fewer than revisions; the empty chain is set apart because 0 - 1 would wrap around
    // in an unsigned size.
    EXPECT_EQ(chain.steps.size(), c.chain.empty() ? 0 : c.chain.size() - 1) << c.index;
    // The size is one past the last place, so this limit excludes no image on the chain.
    std::optional<FullImageRecord> furthest = chain.furthest_image(c.chain.size());
    EXPECT_EQ(furthest ? furthest->revision : "", c.furthest_at_end) << c.index;
  }
}

TEST_F(IndexChainTest, FurthestImageStaysAtOrBeforeItsLimitAndNamesAreKnown) {
  write("update.rev",
        "1.0 1.1 a.zip 1\n1.1 1.2 b.zip 1\n1.2 1.3 c.zip 1\n#full 1.1 f11.zip 5\n"
        "#full 1.3 f13.zip 5\n");
  IndexChain chain;
  ASSERT_EQ(read_index_chain("update.rev", chain), 0);
  // Place 0 is 1.0, and the images lie at places 1 and 3.
  EXPECT_FALSE(chain.furthest_image(0));
  EXPECT_EQ(chain.furthest_image(1)->file_name, "f11.zip");
  // No image exists for 1.2 at place 2, so the one before it is taken.
  EXPECT_EQ(chain.furthest_image(2)->file_name, "f11.zip");
  EXPECT_EQ(chain.furthest_image(3)->file_name, "f13.zip");
  EXPECT_EQ(chain.place_of("1.2"), std::optional<std::size_t>(2));
  EXPECT_FALSE(chain.place_of("0.9"));
  EXPECT_TRUE(chain.names("1.0"));
  EXPECT_TRUE(chain.names("1.3"));
  EXPECT_FALSE(chain.names("0.9"));
  // The tag of an image line must not be taken for the start of a step.
  EXPECT_FALSE(chain.names("#full"));
  EXPECT_EQ(read_index_chain("missing.rev", chain), -1);
}

}  // namespace
