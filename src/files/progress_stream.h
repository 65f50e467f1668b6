// Transfer progress as the front ends have always seen it: one MSG_PROGRESS
// per 4096 bytes of a stream, and one for a last partial block, each with
// the percentage of the expected size reached (capped at 100). Copies and
// fetches move data in pieces of any size (large blocks, network packets);
// a part block is carried until the stream ends, so that the reports are
// those of a loop of 4096-byte reads that each came back full. The frames
// that one large piece yields leave in one write.
#pragma once

class ProgressStream {
 public:
  // No reports at all when `expected_size` is 0 or less. A stream that
  // continues a file from byte `start` counts its blocks from there: the
  // totals it is given are then those of the bytes after `start`.
  explicit ProgressStream(long long expected_size, long long start = 0)
      : expected_(expected_size), start_(start), reported_(start) {}

  bool wanted() const { return expected_ > 0; }

  // Reports every whole block that ends at or before `total` bytes, and,
  // when the stream ends there (`at_end`), the partial block before it.
  void advance(long long total, bool at_end);

 private:
  void report_at(long long total);

  long long expected_;
  long long start_;
  long long reported_;
};
