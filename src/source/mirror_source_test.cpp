/*
 * Tests the retry and failover rules of MirrorSource against a scripted repository that fails a
 * set number of times, and the wait arithmetic directly. The MirrorSource owns the scripted
 * sources, so each counts its fetches through a pointer to an int in the test, declared first so
 * that it outlives them. Tests that fetch use waits of zero or a few milliseconds, because
 * fetch_from really sleeps; the schedules that run to minutes are only computed, through
 * plan_retry_waits.
 */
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
    // The byte is taken before the failure is decided, so a failed attempt leaves a trace in the
    // check that the next attempt has to clear.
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

// A zero first delay stays zero through growth and jitter, so the allowance is never used up and
// the retry count alone ends the loop.
RetryPolicy no_wait(int retries) { return RetryPolicy{retries, std::chrono::milliseconds(0)}; }

TEST(MirrorSource, TransientFailuresAreRetriedOnTheirMirrorLastingOnesAreNot) {
  struct Case {
    int failures;
    SourceFailure kind;
    int retries;
    int fetches;
    long long result;
  };
  // The columns follow the order of Case. Two retries allow three fetches in all, so two transient
  // failures still end in success and three do not; a lasting failure ends after one fetch
  // whatever the policy allows.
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
    // Pinning leaves the retries on the mirror in force; it only takes away the move to other
    // mirrors and its warning.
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
  // Nine failures would outlast the two retries, but a lasting failure is not retried, so this
  // mirror is asked once and adds no "Retrying" warning to the single frame expected below.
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
  // With 2 preferred, turns 1 and 2 shift down to mirrors 0 and 1, and turn 3 stays 3, so no
  // mirror is visited twice.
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
  // Jitter stays below 1, so the upper edge is only approached: 25000 * 1.2499995 is 31249.9875,
  // which rounds to 31250.
  EXPECT_EQ(retry_delay(policy, 2, 0.999999), std::chrono::milliseconds(31250));
}

TEST(MirrorSource, WaitsStayUnderTheirCeilingWhateverTheSettings) {
  using std::chrono::milliseconds;
  const double jitters[] = {0.0, 0.5, 0.999999};
  for (milliseconds first : {milliseconds(1), milliseconds(5000), milliseconds(3600 * 1000)}) {
    for (double jitter : jitters) {
      RetryPolicy policy{10, first};
      std::vector<milliseconds> waits = plan_retry_waits(policy, [jitter] { return jitter; });
      ASSERT_FALSE(waits.empty());
      EXPECT_LE(waits.size(), 10u);
      milliseconds total(0);
      for (milliseconds wait : waits) {
        EXPECT_LE(wait, kLongestRetryWait) << first.count() << " " << jitter;
        EXPECT_GT(wait, milliseconds(0));
        total += wait;
      }
      EXPECT_LE(total, kRetryWaitPerMirror) << first.count() << " " << jitter;
      // Short waits leave every retry its turn; long ones end at the allowance.
      if (first == milliseconds(1)) {
        // From 1 ms the nominal waits reach 15625 ms at the seventh retry and are held at 48000
        // for the last three. That is 163531 ms in all, and under 205 s even at the highest
        // jitter, so the allowance cuts nothing.
        EXPECT_EQ(waits.size(), 10u);
      }
      if (first == milliseconds(3600 * 1000)) {
        // An hour is cut to a nominal 48 s at once. At jitter 0.5 six such waits make 288 s and a
        // seventh of 12 s fills the 300 s exactly; at jitter 0 it takes eight of 36 s and one of
        // 12 s.
        EXPECT_EQ(total, kRetryWaitPerMirror);
      }
    }
  }
  // The default policy keeps its first two waits (5 s, 25 s).
  std::vector<milliseconds> defaults = plan_retry_waits(RetryPolicy{}, [] { return 0.5; });
  EXPECT_EQ(defaults, (std::vector<milliseconds>{milliseconds(5000), milliseconds(25000)}));
  // A mirror that has waited its allowance is not retried again.
  EXPECT_FALSE(next_retry_wait(RetryPolicy{10, milliseconds(1)}, 1, 0.5, kRetryWaitPerMirror));
}

TEST(MirrorSource, EachWaitIsAnnouncedAsAWarning) {
  FrameCapture capture;
  int fetches = 0;
  std::vector<Mirror> mirrors;
  mirrors.push_back(
      {"http h pub", std::make_unique<ScriptedSource>(2, SourceFailure::transient, &fetches)});
  // The first wait comes to 2 ms at every jitter, shown as "0.002"; the second lies between 8 and
  // 12 ms, so only the first is sure to begin with "0.00".
  MirrorSource source(std::move(mirrors), RetryPolicy{3, std::chrono::milliseconds(2)});
  EXPECT_EQ(source.fetch("update.rev", "/dev/null", 0), 1);
  EXPECT_EQ(fetches, 3);
  std::vector<std::string> warnings;
  for (const Frame& frame : capture.take()) {
    // Each wait is also reported as MSG_VERBOSE, which must not be counted here.
    if (frame.kind == MSG_WARNING) warnings.push_back(frame.text);
  }
  ASSERT_EQ(warnings.size(), 2u);
  EXPECT_TRUE(warnings[0].starts_with("Retrying http h pub in 0.00")) << warnings[0];
  EXPECT_TRUE(warnings[0].ends_with(" s: scripted failure")) << warnings[0];
}

TEST(MirrorSource, SecondsAreShownWithoutTrailingZeros) {
  using std::chrono::milliseconds;
  EXPECT_EQ(seconds_text(milliseconds(5000)), "5");
  EXPECT_EQ(seconds_text(milliseconds(250)), "0.25");
  // Zeros are stripped from the decimals only, so a whole number of seconds keeps its own.
  EXPECT_EQ(seconds_text(milliseconds(60000)), "60");
  EXPECT_EQ(seconds_text(milliseconds(1)), "0.001");
  EXPECT_EQ(seconds_text(milliseconds(37512)), "37.512");
}

}  // namespace
