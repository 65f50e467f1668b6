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

}  // namespace
