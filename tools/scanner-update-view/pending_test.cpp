/*
 * Checks the walk that collects pending steps from an index file, and the text and exit status
 * made from its result. The walking tests write an index to a file and pass its name, so each case
 * is a few lines of index text. The text tests build their steps by hand and compare whole
 * strings, so a changed word or space in the output fails them.
 */
#include "pending.h"

#include <gtest/gtest.h>

#include "scratch_dir.h"

namespace {

using Steps = std::vector<PendingStep>;

class PendingWalk : public InScratchDir {
 protected:
  // The walk over `index` (written outside the working directory's
  // update.rev, which must play no part) from `installed`.
  int walk(const std::string& installed, const std::string& index, Steps& steps) {
    // A walk that read this file by mistake would go from 1.0 to 9.9 and return decoy.zip.
    write_text("update.rev", "1.0 9.9 decoy.zip 1\n");
    write_text("look-ahead.rev", index);
    return collect_pending_steps(installed, "look-ahead.rev", steps);
  }
};

TEST_F(PendingWalk, FollowsTheIndexFromTheInstalledRevision) {
  Steps steps;
  // The line for 1.1 stands above the one for 1.0, so a single pass downwards would miss the
  // second step; each revision must be found wherever its line is.
  ASSERT_EQ(walk("1.0", "# comment\n1.1 1.2 b.zip 20\n1.0 1.1 a.zip 10\n0.9 1.0 z.zip 5\n", steps),
            0);
  ASSERT_EQ(steps.size(), 2u);
  EXPECT_EQ(steps[0].from, "1.0");
  EXPECT_EQ(steps[0].to, "1.1");
  EXPECT_EQ(steps[0].archive, "a.zip");
  EXPECT_EQ(steps[0].size, 10);
  EXPECT_EQ(steps[1].from, "1.1");
  EXPECT_EQ(steps[1].to, "1.2");
  EXPECT_EQ(steps[1].archive, "b.zip");
  EXPECT_EQ(steps[1].size, 20);
}

TEST_F(PendingWalk, StopsWhereTheUpdaterStops) {
  struct Case {
    const char* name;
    std::string index;
    int result;
    std::size_t steps;
  };
  // Steps collected before a fault stay in the vector: in the first loop case 1.0 to 1.1 is kept,
  // then the way back to 1.0 gives -1. A caller must look at the result before using the steps.
  const Case cases[] = {
      {"no step from the installed revision", "0.9 1.0 z.zip 5\n", 0, 0},
      {"empty index", "", 0, 0},
      {"loop back to the installed revision", "1.0 1.1 a.zip 1\n1.1 1.0 b.zip 1\n", -1, 1},
      {"loop back to itself", "1.0 1.0 a.zip 1\n", -1, 0},
      {"unsafe archive name", "1.0 1.1 ../a.zip 1\n", -1, 0},
      {"unsafe revision name", "1.0 1.1 a.zip 1\n1.1 ../x b.zip 1\n", -1, 1},
      {"line without its newline", "1.0 1.1 a.zip 1", -1, 0},
      {"step without an archive", "1.0 1.1\n", -1, 0},
  };
  for (const Case& c : cases) {
    Steps steps;
    EXPECT_EQ(walk("1.0", c.index, steps), c.result) << c.name;
    EXPECT_EQ(steps.size(), c.steps) << c.name;
  }
}

TEST_F(PendingWalk, AMissingIndexIsAnError) {
  Steps steps;
  EXPECT_EQ(collect_pending_steps("1.0", "no-such.rev", steps), -1);
}

TEST(PendingText, ListsEveryStepAndTheTotal) {
  EXPECT_EQ(describe_pending("1.3", {}), "Installed revision: 1.3\nUp to date\n");
  EXPECT_EQ(pending_status({}), kNothingPending);

  // The second size is the largest int32_t, so the total of 2147484647 is right only when summed
  // in a wider type.
  Steps two = {{"1.0", "1.1", "a.zip", 1000}, {"1.1", "1.2", "b.zip", 2147483647}};
  EXPECT_EQ(describe_pending("1.0", two),
            "Installed revision: 1.0\n"
            "Pending: 1.0 -> 1.1  a.zip  1000 bytes\n"
            "Pending: 1.1 -> 1.2  b.zip  2147483647 bytes\n"
            "2 steps pending, 2147484647 bytes in total\n");
  EXPECT_EQ(pending_status(two), kStepsPending);

  Steps unsized = {{"1.0", "1.1", "a.zip", 0}};
  EXPECT_EQ(describe_pending("1.0", unsized),
            "Installed revision: 1.0\n"
            "Pending: 1.0 -> 1.1  a.zip  size not given\n"
            "1 step pending, 0 bytes in total, besides 1 archive of unknown size\n");
}

}  // namespace
