#include "files/transfer_pace.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>

#include "base/unique_fd.h"

namespace {

using namespace std::chrono_literals;
using Clock = TransferPace::Clock;

// The two ends of a pipe: the pace waits on the reading one.
struct Ends {
  UniqueFd near, far;
};

Ends pipe_ends() {
  int ends[2] = {-1, -1};
  EXPECT_EQ(::pipe2(ends, O_CLOEXEC), 0);
  return Ends{UniqueFd(ends[0]), UniqueFd(ends[1])};
}

TEST(TransferPace, DataWaitingPassesAtOnce) {
  Ends ends = pipe_ends();
  ASSERT_EQ(::write(ends.far.get(), "x", 1), 1);
  TransferPace pace(1024, 1s, 1000ms);
  EXPECT_EQ(pace.wait_for_data(ends.near.get(), 0), 0);
  EXPECT_FALSE(pace.too_slow());
}

TEST(TransferPace, SilenceEndsTheWaitByTheIdleLimitOrTheRate) {
  struct Case {
    const char* what;
    long rate;
    std::chrono::seconds window;
    std::chrono::milliseconds idle;
    long long total;  // bytes that arrived before the wait
    bool too_slow;
    std::chrono::milliseconds at_least;
  } cases[] = {
      {"idle limit before the window ends", 1, 5s, 150ms, 0, false, 150ms},
      // The idle limit beyond the window: only the rate ends the wait.
      {"a window short of its bytes", 1000, 1s, 5000ms, 999, true, 1000ms},
      // The first window brought its 10 bytes; the second brings none.
      {"a full window starts the next", 10, 1s, 5000ms, 10, true, 2000ms},
  };
  for (const Case& c : cases) {
    Ends ends = pipe_ends();
    TransferPace pace(c.rate, c.window, c.idle);
    Clock::time_point start = Clock::now();
    EXPECT_EQ(pace.wait_for_data(ends.near.get(), c.total), -1) << c.what;
    EXPECT_EQ(errno, ETIMEDOUT) << c.what;
    EXPECT_EQ(pace.too_slow(), c.too_slow) << c.what;
    EXPECT_GE(Clock::now() - start, c.at_least) << c.what;
  }
}

}  // namespace
