/*
 * Holds a transfer to two deadlines, one for silence and one for the bytes due in each window, by
 * comparing the caller's running total with the totals and times kept from earlier waits.
 */
#include "files/transfer_pace.h"

#include <poll.h>

#include <algorithm>
#include <cerrno>

TransferPace::TransferPace(long bytes_per_second, std::chrono::seconds window,
                           std::chrono::milliseconds idle_limit)
    : bytes_per_window_(static_cast<long long>(bytes_per_second) * window.count()),
      window_(window),
      idle_limit_(idle_limit) {}

int TransferPace::wait_for_data(int fd, long long total) {
  for (;;) {
    Clock::time_point now = Clock::now();
    if (total != last_total_) {
      last_total_ = total;
      last_progress_ = now;
    }
    if (now - window_start_ >= window_) {
      // With 1000 bytes due per window, 999 fail and 1000 open the next window, counted from this
      // total.
      if (total - window_start_total_ < bytes_per_window_) {
        too_slow_ = true;
        errno = ETIMEDOUT;
        return -1;
      }
      window_start_ = now;
      window_start_total_ = total;
    }
    if (now - last_progress_ >= idle_limit_) {
      errno = ETIMEDOUT;
      return -1;
    }
    // Wakes for the end of the window or of the idle limit, whichever
    // comes first, and looks again.
    Clock::time_point wake = std::min(window_start_ + window_, last_progress_ + idle_limit_);
    // Rounded up, and at least 1 ms below, so that poll does not spin just short of a deadline.
    auto wait = std::chrono::ceil<std::chrono::milliseconds>(wake - now).count();
    pollfd watched{fd, POLLIN, 0};
    int ready = ::poll(&watched, 1, static_cast<int>(std::max<long long>(wait, 1)));
    if (ready > 0) return 0;
    if (ready < 0 && errno != EINTR) return -1;
  }
}
