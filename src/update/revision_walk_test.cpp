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

// Walks `text` from 1.0 following phases as host "host-a" (positions: 1.1
// with a.zip 19.88, 1.2 with b.zip 6.91) or a host without identity.
std::pair<Steps, std::optional<PhasedStop>> phased_walk(const std::string& text, bool identity,
                                                        PhaseOverride choice) {
  write_text("index.rev", text);
  if (identity) write_text("host-id", "host-a\n");
  PhaseHost host;
  host.host_id_file = "host-id";
  host.machine_id_file = "no-machine-id";
  host.choice = choice;
  RevisionWalk walk("1.0", "index.rev");
  walk.follow_phases(host);
  Steps visited;
  int result = walk.for_each_step([&](const RevisionRecord& step) {
    visited.push_back(*step.next_revision);
    return 0;
  });
  EXPECT_EQ(result, static_cast<int>(visited.size()));
  std::remove("host-id");
  return {visited, walk.phased_stop()};
}

TEST_F(InScratchDir, APhaseStopsTheWalkBeforeTheStepThisHostIsNotIn) {
  const std::string steps = "1.0 1.1 a.zip 10\n1.1 1.2 b.zip 20\n";
  ASSERT_EQ(phase_position("host-a", "1.1", "a.zip"), 1988);
  ASSERT_EQ(phase_position("host-a", "1.2", "b.zip"), 691);
  using O = PhaseOverride;
  struct Case {
    const char* phases;
    bool identity;
    O choice;
    Steps taken;
    const char* stopped_before;  // "" when the walk reached the end
  } cases[] = {
      {"", true, O::published, {"1.1", "1.2"}, ""},
      {"#phase 1.2 6\n", true, O::published, {"1.1"}, "1.2"},
      {"#phase 1.2 7\n", true, O::published, {"1.1", "1.2"}, ""},
      {"#phase 1.1 19\n#phase 1.2 100\n", true, O::published, {}, "1.1"},
      {"#phase 1.1 20\n", true, O::published, {"1.1", "1.2"}, ""},
      {"#phase 1.1 0\n", true, O::include, {}, "1.1"},
      {"#phase 1.1 1\n#phase 1.2 1\n", true, O::include, {"1.1", "1.2"}, ""},
      {"#phase 1.2 99\n", true, O::exclude, {"1.1"}, "1.2"},
      {"#phase 1.2 99\n", false, O::published, {"1.1"}, "1.2"},
      {"#phase 1.2 100\n", false, O::published, {"1.1", "1.2"}, ""},
      {"#phase 1.3 1\n", false, O::exclude, {"1.1", "1.2"}, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.phases);
    auto [taken, stop] = phased_walk(c.phases + steps, c.identity, c.choice);
    EXPECT_EQ(taken, c.taken);
    EXPECT_EQ(stop ? stop->to : "", c.stopped_before);
  }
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

TEST_F(InScratchDir, AReinstallingWalkDrawsNoStepBeforeTheRevisionItHad) {
  write_text("index.rev",
             "#phase 1.1 0\n#phase 1.3 0\n1.0 1.1 a.zip 10\n1.1 1.2 b.zip 20\n"
             "1.2 1.3 c.zip 30\n");
  PhaseHost host;
  host.host_id_file = "no-host-id";
  host.machine_id_file = "no-machine-id";
  RevisionWalk walk("1.0", "index.rev");
  walk.follow_phases(host);
  walk.follow_phases_from("1.2");
  Steps visited;
  EXPECT_EQ(walk.for_each_step([&](const RevisionRecord& step) {
    visited.push_back(*step.next_revision);
    return 0;
  }),
            2);
  EXPECT_EQ(visited, (Steps{"1.1", "1.2"}));
  ASSERT_TRUE(walk.phased_stop());
  EXPECT_EQ(walk.phased_stop()->to, "1.3");
}
