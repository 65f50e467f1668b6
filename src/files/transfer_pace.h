// The pace a network transfer must keep, so that a peer that trickles bytes
// cannot hold a run (and the installation's lock) for ever: the transfer
// ends when a wait passes the idle limit without a single byte, or when a
// whole window goes by in which fewer bytes arrived than the minimum rate
// asks for. copy_fd takes one for the data connections of the network
// sources; local copies have none.
#pragma once

#include <chrono>

class TransferPace {
 public:
  using Clock = std::chrono::steady_clock;

  // At least `bytes_per_second` on average over every `window` (counted
  // from the start of the transfer), and never `idle_limit` without a byte.
  TransferPace(long bytes_per_second, std::chrono::seconds window,
               std::chrono::milliseconds idle_limit);

  // Waits until `fd` has data, `total` bytes having arrived so far. 0 when
  // there is data (or end of data) to read; -1 with errno ETIMEDOUT when the
  // transfer fell below the pace (too_slow() then tells whether by its rate),
  // or -1 when the wait itself fails.
  int wait_for_data(int fd, long long total);

  // True once a window ended with fewer bytes than the rate asks for.
  bool too_slow() const { return too_slow_; }

 private:
  long long bytes_per_window_;
  Clock::duration window_;
  Clock::duration idle_limit_;
  Clock::time_point window_start_ = Clock::now();
  long long window_start_total_ = 0;
  Clock::time_point last_progress_ = window_start_;
  long long last_total_ = 0;
  bool too_slow_ = false;
};
