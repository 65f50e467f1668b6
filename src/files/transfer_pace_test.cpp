#include "files/transfer_pace.h"

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>

#include "base/unique_fd.h"

namespace {

using namespace std::chrono_literals;
using Clock = TransferPace::Clock;

struct Ends {
  UniqueFd near, far;
  Ends() {
    int ends[2];
    ::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, ends);
    near.reset(ends[0]);
    far.reset(ends[1]);
  }
};

TEST(TransferPace, DataWaitingPassesAtOnce) {
  Ends ends;
  ASSERT_EQ(::write(ends.far.get(), "x", 1), 1);
  TransferPace pace(1024, 1s, 1000ms);
  EXPECT_EQ(pace.wait_for_data(ends.near.get(), 0), 0);
  EXPECT_FALSE(pace.too_slow());
}

TEST(TransferPace, SilenceEndsAtTheIdleLimitNotForItsRate) {
  Ends ends;
  TransferPace pace(1, 5s, 150ms);
  Clock::time_point start = Clock::now();
  EXPECT_EQ(pace.wait_for_data(ends.near.get(), 0), -1);
  EXPECT_EQ(errno, ETIMEDOUT);
  EXPECT_GE(Clock::now() - start, 150ms);
  EXPECT_FALSE(pace.too_slow());
}

TEST(TransferPace, AWindowWithTooFewBytesIsTooSlow) {
  Ends ends;
  // The idle limit lies beyond the window: only the rate can end the wait.
  TransferPace pace(1000, 1s, 5000ms);
  Clock::time_point start = Clock::now();
  EXPECT_EQ(pace.wait_for_data(ends.near.get(), 999), -1);
  EXPECT_EQ(errno, ETIMEDOUT);
  EXPECT_TRUE(pace.too_slow());
  EXPECT_GE(Clock::now() - start, 1s);
}

TEST(TransferPace, AWindowWithEnoughBytesStartsTheNext) {
  Ends ends;
  TransferPace pace(10, 1s, 5000ms);
  Clock::time_point start = Clock::now();
  // The first window brought its 10 bytes; the second brings none.
  EXPECT_EQ(pace.wait_for_data(ends.near.get(), 10), -1);
  EXPECT_TRUE(pace.too_slow());
  EXPECT_GE(Clock::now() - start, 2s);
}

}  // namespace
