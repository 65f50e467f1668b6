// Reassembles the message frames that report/front_end.h writes from the
// bytes of the front-end link, for a front end (scanner-update-view) and for
// the tests that capture what report() sends. A frame is the kind and the length (32-bit
// little-endian integers) followed by `length` bytes of text, the last of which is a zero byte. The
// link is a byte stream, so a read may end anywhere inside a frame or carry
// several frames; the decoder keeps the unfinished frame between reads.
// A malformed stream is reported once and everything after it is ignored.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

struct Frame {
  int32_t kind = 0;
  std::string text;  // without its closing zero byte
  bool operator==(const Frame&) const = default;
};

class FrameDecoder {
 public:
  // No message of the updater comes near this; a larger length means the
  // stream is broken, and the frame is not buffered.
  static constexpr uint32_t kMaxTextLength = 1u << 20;

  // Takes the next `size` bytes of the stream and appends every frame they
  // complete to `frames`. False once the stream is malformed (see error()).
  bool feed(const char* data, std::size_t size, std::vector<Frame>& frames);

  // Call at the end of the stream. False when the stream is malformed,
  // including a stream that ends inside a frame.
  bool finish();

  bool failed() const { return !error_.empty(); }
  // What is wrong with the stream, "" while nothing is.
  const std::string& error() const { return error_; }

 private:
  static constexpr std::size_t kHeaderSize = 8;

  // Checks a complete header; false (and error_ set) when it is unusable.
  bool header_is_sane();
  // Turns the complete frame in pending_ into `frame`; false when malformed.
  bool take_frame(Frame& frame);

  std::string pending_;  // bytes of the frame being assembled
  uint32_t text_length_ = 0;
  int32_t kind_ = 0;
  std::string error_;
};
