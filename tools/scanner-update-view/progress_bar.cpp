/*
 * Estimates the pace of a transfer from percentages and their times, and renders one line of text
 * for a given width. The pace is the average from the first report to the moment the newest
 * percentage was reached. Rate and time left both derive from it and stay empty while it is
 * unknown. The caller feeds samples in order of time and passes the estimates on in a
 * ProgressLine.
 */
#include "progress_bar.h"

#include <algorithm>
#include <cmath>
#include <cstdio>

void TransferProgress::update(int percent, double now) {
  percent = std::clamp(percent, 0, 100);
  // The first report only sets the starting point, so a transfer first seen at 57% is not credited
  // with that part.
  if (!started_) {
    started_ = true;
    first_percent_ = percent;
    first_time_ = now;
    time_ = now;
  } else if (percent != percent_) {
    // The pace is taken when a percentage is first reached; the same
    // percentage reported again later says nothing new.
    time_ = now;
  }
  percent_ = percent;
}

std::optional<double> TransferProgress::percent_per_second() const {
  double span = time_ - first_time_;
  // Past this check the pace is above zero, which seconds_left() relies on when it divides by it.
  if (!started_ || span < kMinimumSpan || percent_ <= first_percent_) return std::nullopt;
  return (percent_ - first_percent_) / span;
}

std::optional<double> TransferProgress::bytes_per_second() const {
  std::optional<double> pace = percent_per_second();
  if (!pace || size_ <= 0) return std::nullopt;
  return *pace * static_cast<double>(size_) / 100.0;
}

std::optional<long long> TransferProgress::seconds_left() const {
  std::optional<double> pace = percent_per_second();
  if (!pace) return std::nullopt;
  // Rounded up, so that 0 is given only at 100%: 5% left at 10% per second shows 1 second.
  return static_cast<long long>(std::ceil((100 - percent_) / *pace));
}

std::string format_rate(double bytes_per_second) {
  static const char* const units[] = {"B/s", "kB/s", "MB/s", "GB/s"};
  int unit = 0;
  while (bytes_per_second >= 1000 && unit < 3) {
    bytes_per_second /= 1000;
    ++unit;
  }
  char text[32];
  std::snprintf(text, sizeof text, unit == 0 ? "%.0f %s" : "%.1f %s", bytes_per_second,
                units[unit]);
  return text;
}

std::string format_duration(long long seconds) {
  char text[32];
  if (seconds >= 3600) {
    std::snprintf(text, sizeof text, "%lld:%02lld:%02lld", seconds / 3600, seconds / 60 % 60,
                  seconds % 60);
  } else {
    std::snprintf(text, sizeof text, "%lld:%02lld", seconds / 60, seconds % 60);
  }
  return text;
}

namespace {

constexpr int kNarrowestBar = 10;

std::string bar(int percent, int width) {
  // Integer division rounds down, so the last column fills only at 100%: 99% of 20 columns gives
  // 19.
  int filled = width * percent / 100;
  return "[" + std::string(filled, '#') + std::string(width - filled, ' ') + "]";
}

}  // namespace

std::string format_progress_line(const ProgressLine& line, int width) {
  int percent = std::clamp(line.percent, 0, 100);
  char number[8];
  std::snprintf(number, sizeof number, " %3d%%", percent);
  std::string details;
  if (line.bytes_per_second) details += "  " + format_rate(*line.bytes_per_second);
  if (line.seconds_left) details += "  " + format_duration(*line.seconds_left) + " left";
  std::string label = line.label.empty() ? std::string() : line.label + " ";

  int usable = width - 1;
  // Captures by reference, so each call measures label and details as they are after a clear().
  // The 2 is for the brackets: width 28 without label or details leaves 27 - 5 - 2 = 20 columns.
  auto room_for_bar = [&] {
    return usable - static_cast<int>(label.size() + details.size() + std::string(number).size()) -
           2;
  };
  if (room_for_bar() < kNarrowestBar) label.clear();
  if (room_for_bar() < kNarrowestBar) details.clear();
  int bar_width = std::max(room_for_bar(), 0);
  std::string text = label + bar(percent, bar_width) + number + details;
  // Even an empty bar needs 7 columns with its brackets and number, so widths below 8 are cut
  // here.
  if (static_cast<int>(text.size()) > usable) text.resize(std::max(usable, 0));
  return text;
}
