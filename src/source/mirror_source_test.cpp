#include "source/mirror_source.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "files/transfer_check.h"
#include "frame_capture.h"

namespace {

// A repository that fails its first `failures` fetches in the given way,
// then brings `size` bytes; it counts the fetches it was asked for.
class ScriptedSource : public RepositorySource {
 public:
  ScriptedSource(int failures, SourceFailure kind, int* fetches)
      : failures_(failures), kind_(kind), fetches_(fetches) {}

  long long fetch(const std::string&, const std::string&, long long,
                  TransferCheck* check) override {
    ++*fetches_;
    if (check) check->take("x", 1);
    if (failures_-- > 0) {
      set_error_text("scripted failure");
      return -1;
    }
    return 1;
  }
  SourceFailure last_failure() const override { return kind_; }
  void close() override {}

 private:
  int failures_;
  SourceFailure kind_;
  int* fetches_;
};

RetryPolicy no_wait(int retries) { return RetryPolicy{retries, std::chrono::milliseconds(0)}; }

TEST(MirrorSource, TransientFailuresAreRetriedOnTheirMirrorLastingOnesAreNot) {
  struct Case {
    int failures;
    SourceFailure kind;
    int retries;
    int fetches;
    long long result;
  };
  const Case cases[] = {
      {1, SourceFailure::transient, 2, 2, 1},  {2, SourceFailure::transient, 2, 3, 1},
      {3, SourceFailure::transient, 2, 3, -1}, {1, SourceFailure::lasting, 2, 1, -1},
      {1, SourceFailure::transient, 0, 1, -1},
  };
  for (const Case& c : cases) {
    int fetches = 0;
    std::vector<Mirror> mirrors;
    mirrors.push_back({"one", std::make_unique<ScriptedSource>(c.failures, c.kind, &fetches)});
    MirrorSource source(std::move(mirrors), no_wait(c.retries));
    source.use(0);
    TransferCheck check;
    EXPECT_EQ(source.fetch("f", "/dev/null", 0, &check), c.result);
    EXPECT_EQ(fetches, c.fetches);
    // Each attempt starts a fresh check: only the last one's byte counts.
    EXPECT_EQ(check.received(), 1);
  }
}

TEST(MirrorSource, UnpinnedFetchesGoOnToTheNextMirrorWithAWarning) {
  FrameCapture capture;
  int first = 0, second = 0;
  std::vector<Mirror> mirrors;
  mirrors.push_back(
      {"ftp one pub", std::make_unique<ScriptedSource>(9, SourceFailure::lasting, &first)});
  mirrors.push_back(
      {"ftp two pub", std::make_unique<ScriptedSource>(0, SourceFailure::lasting, &second)});
  MirrorSource source(std::move(mirrors), no_wait(2));
  EXPECT_EQ(source.fetch("update-1.1.zip", "/dev/null", 0), 1);
  EXPECT_EQ(first, 1);
  EXPECT_EQ(second, 1);
  std::vector<Frame> frames = capture.take();
  ASSERT_EQ(frames.size(), 1u);
  EXPECT_EQ(frames[0].kind, MSG_WARNING);
  EXPECT_EQ(frames[0].text, "Mirror ftp one pub failed: update-1.1.zip: scripted failure");
}

TEST(MirrorSource, ThePreferredMirrorComesFirstThenTheOthersInOrder) {
  std::vector<Mirror> mirrors;
  int unused = 0;
  for (const char* name : {"a", "b", "c", "d"}) {
    mirrors.push_back({name, std::make_unique<ScriptedSource>(0, SourceFailure::lasting, &unused)});
  }
  MirrorSource source(std::move(mirrors), no_wait(0));
  source.prefer(2);
  std::vector<int> order;
  for (int turn = 0; turn < source.count(); ++turn) order.push_back(source.at_turn(turn));
  EXPECT_EQ(order, (std::vector<int>{2, 0, 1, 3}));
}

TEST(MirrorSource, WaitsGrowFivefoldWithinAQuarterEitherWay) {
  RetryPolicy policy;  // 5 s first
  EXPECT_EQ(retry_delay(policy, 1, 0.5), std::chrono::milliseconds(5000));
  EXPECT_EQ(retry_delay(policy, 2, 0.5), std::chrono::milliseconds(25000));
  EXPECT_EQ(retry_delay(policy, 1, 0.0), std::chrono::milliseconds(3750));
  EXPECT_EQ(retry_delay(policy, 2, 0.999999), std::chrono::milliseconds(31250));
}

}  // namespace
