#include "update/revision_walk.h"

#include <gtest/gtest.h>

#include "scratch_dir.h"

namespace {

// Walks the index text from `installed`; the result and the revisions
// visited, with `stop_at` refused by the visit.
std::pair<int, std::vector<std::string>> walk_index(const std::string& text,
                                                    const std::string& installed,
                                                    const std::string& stop_at = "") {
  write_text("index.rev", text);
  RevisionWalk walk(installed, "index.rev");
  std::vector<std::string> visited;
  int result = walk.for_each_step([&](const RevisionRecord& step) {
    if (*step.next_revision == stop_at) return -1;
    visited.push_back(*step.revision + "->" + *step.next_revision);
    return 0;
  });
  // The walk stands where the last visit left it.
  EXPECT_EQ(walk.reached(),
            visited.empty() ? installed : visited.back().substr(visited.back().find('>') + 1));
  return {result, visited};
}

using Steps = std::vector<std::string>;

TEST_F(InScratchDir, EachStepIsVisitedInTurnAndCounted) {
  const std::string index = "1.0 1.1 a.zip 10\n1.1 1.2 b.zip 20\n";
  EXPECT_EQ(walk_index(index, "1.0"), std::make_pair(2, Steps{"1.0->1.1", "1.1->1.2"}));
  EXPECT_EQ(walk_index(index, "1.1"), std::make_pair(1, Steps{"1.1->1.2"}));
  EXPECT_EQ(walk_index(index, "1.2"), std::make_pair(0, Steps{}));
  // A visit that fails ends the walk before its step.
  EXPECT_EQ(walk_index(index, "1.0", "1.2"), std::make_pair(-1, Steps{"1.0->1.1"}));
  // An index that loops back ends it after the steps before the loop.
  EXPECT_EQ(walk_index(index + "1.2 1.0 c.zip 30\n", "1.0"),
            std::make_pair(-1, Steps{"1.0->1.1", "1.1->1.2"}));
}

// The walk follows the first line of each revision, as a scan would, and
// stops where a step leads back or the index cannot be read further.
TEST_F(InScratchDir, TheWalkTakesTheFirstLineOfEachRevision) {
  const std::string duplicates = "1 2 a.zip 1\n1 9 z.zip 1\n2 3 b.zip 1\n2 1 y.zip 1\n";
  EXPECT_EQ(walk_index(duplicates, "1"), std::make_pair(2, Steps{"1->2", "2->3"}));
  const std::string cycle = "1 2 a.zip 1\n2 3 b.zip 1\n3 2 c.zip 1\n";
  EXPECT_EQ(walk_index(cycle, "1"), std::make_pair(-1, Steps{"1->2", "2->3"}));
  const std::string broken =
      "1 2 a.zip 1\n2 3 b.zip 1\n" + std::string(300, 'x') + "\n3 4 c.zip 1\n";
  EXPECT_EQ(walk_index(broken, "1"), std::make_pair(-1, Steps{"1->2", "2->3"}));
  EXPECT_EQ(walk_index(broken, "9"), std::make_pair(-1, Steps{}));
  EXPECT_EQ(walk_index("1 2 a.zip 1\n", "9"), std::make_pair(0, Steps{}));
}

// A long chain is walked in one reading of the index.
TEST_F(InScratchDir, ALongChainIsWalkedWhole) {
  std::string index;
  for (int i = 0; i < 20000; ++i) {
    index +=
        std::to_string(i) + " " + std::to_string(i + 1) + " s" + std::to_string(i) + ".zip 1\n";
  }
  write_text("index.rev", index);
  RevisionWalk walk("0", "index.rev");
  EXPECT_EQ(walk.check_chain(true), 0);
  EXPECT_EQ(walk.for_each_step([](const RevisionRecord&) { return 0; }), 20000);
  EXPECT_EQ(walk.reached(), "20000");
}

}  // namespace
