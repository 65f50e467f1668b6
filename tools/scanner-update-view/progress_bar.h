// The progress bar of one transfer: the estimate of rate and time left from
// the percentages the updater reports, and the one-line rendering of it.
#pragma once

#include <optional>
#include <string>

// Follows the percentages of one transfer as they arrive. The rate needs the
// size of the file; the time left needs only the pace of the percentages.
class TransferProgress {
 public:
  // `size` in bytes, 0 when unknown.
  explicit TransferProgress(long long size) : size_(size) {}

  // Records `percent` (0 to 100) reached at `now` seconds.
  void update(int percent, double now);

  int percent() const { return percent_; }
  std::optional<double> bytes_per_second() const;
  std::optional<long long> seconds_left() const;

 private:
  // Below this much time, or without progress since the first report, the
  // pace is not known well enough to show.
  static constexpr double kMinimumSpan = 0.5;
  std::optional<double> percent_per_second() const;

  long long size_;
  bool started_ = false;
  int first_percent_ = 0;
  double first_time_ = 0;
  int percent_ = 0;
  double time_ = 0;
};

// What one progress line shows.
struct ProgressLine {
  std::string label;  // the file being fetched and its size, or ""
  int percent = 0;
  std::optional<double> bytes_per_second;
  std::optional<long long> seconds_left;
};

// "label [#####     ]  50%  1.2 MB/s  0:03 left", at most `width` - 1
// characters (the last column stays free so that the terminal never wraps).
// The label, then rate and time left, give way when the width is short.
std::string format_progress_line(const ProgressLine& line, int width);

// "512 B/s", "1.2 kB/s", "3.4 MB/s".
std::string format_rate(double bytes_per_second);

// "0:07", "12:34", "1:02:03".
std::string format_duration(long long seconds);
