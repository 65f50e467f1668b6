#include "files/progress_stream.h"

#include "report/report.h"

namespace {

// The block the reports count, whatever the sizes of the reads and writes.
constexpr long long kProgressBlock = 4096;

// total * 100 / expected, capped at 100.
int percentage(long long total, long long expected) {
  long long percent = total * 100 / expected;
  return percent > 100 ? 100 : static_cast<int>(percent);
}

}  // namespace

void ProgressStream::advance(long long total, bool at_end) {
  if (expected_ <= 0) return;
  total += start_;
  FrameBatch batch;
  while (total - reported_ >= kProgressBlock) report_at(reported_ + kProgressBlock);
  if (at_end && total > reported_) report_at(total);
}

void ProgressStream::report_at(long long total) {
  reported_ = total;
  report(MSG_PROGRESS, "%d", percentage(total, expected_));
}
