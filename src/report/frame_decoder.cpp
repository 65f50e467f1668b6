/*
 * Reassembles frames from byte runs that may stop anywhere. feed() fills pending_ up to the 8
 * header bytes, which header_is_sane() decodes into kind_ and text_length_, then up to the end of
 * the text, where take_frame() builds the frame and empties pending_. A non-empty error_ is the
 * failed state: it ends the loop in feed() and nothing here clears it.
 */
#include "report/frame_decoder.h"

#include <algorithm>
#include <string_view>

namespace {

// Reads through unsigned char because a signed 0xff would widen to 0xffffffff and overwrite the
// higher bytes.
uint32_t little_endian_32(const char* bytes) {
  const auto* b = reinterpret_cast<const unsigned char*>(bytes);
  return static_cast<uint32_t>(b[0]) | static_cast<uint32_t>(b[1]) << 8 |
         static_cast<uint32_t>(b[2]) << 16 | static_cast<uint32_t>(b[3]) << 24;
}

}  // namespace

bool FrameDecoder::header_is_sane() {
  kind_ = static_cast<int32_t>(little_endian_32(pending_.data()));
  text_length_ = little_endian_32(pending_.data() + 4);
  std::string kind = std::to_string(kind_);
  if (text_length_ == 0) {
    error_ = "a frame of kind " + kind + " has length 0";
  } else if (text_length_ > kMaxTextLength) {
    error_ = "a frame of kind " + kind + " has length " + std::to_string(text_length_) +
             ", more than " + std::to_string(kMaxTextLength);
  }
  return error_.empty();
}

bool FrameDecoder::take_frame(Frame& frame) {
  std::string_view text(pending_.data() + kHeaderSize, text_length_);
  std::size_t zero = text.find('\0');
  // The length is at least 1 here, since header_is_sane() refused 0. One comparison covers both
  // faults: "ab\0c\0" finds its zero at 2 instead of 4, and a missing zero gives npos.
  if (zero != text.size() - 1) {
    error_ = "the text of a frame of kind " + std::to_string(kind_) +
             (zero == std::string_view::npos ? " does not end in a zero byte"
                                             : " holds a zero byte before its end");
    return false;
  }
  frame.kind = kind_;
  frame.text.assign(text.data(), text.size() - 1);
  pending_.clear();
  return true;
}

bool FrameDecoder::feed(const char* data, std::size_t size, std::vector<Frame>& frames) {
  while (!failed() && size > 0) {
    // Take just what the current part of the frame still needs, so that
    // pending_ never holds more than one frame.
    std::size_t wanted = pending_.size() < kHeaderSize
                             ? kHeaderSize - pending_.size()
                             : kHeaderSize + text_length_ - pending_.size();
    std::size_t taken = std::min(wanted, size);
    pending_.append(data, taken);
    data += taken;
    size -= taken;
    if (taken < wanted) break;
    // Exactly 8 bytes can only be a bare header, as the shortest whole frame has 9.
    if (pending_.size() == kHeaderSize) {
      header_is_sane();
    } else {
      Frame frame;
      if (take_frame(frame)) frames.push_back(std::move(frame));
    }
  }
  return !failed();
}

bool FrameDecoder::finish() {
  if (!failed() && !pending_.empty()) {
    // Until the header is complete, text_length_ still belongs to the previous frame, so it must
    // not be used.
    std::size_t expected = pending_.size() < kHeaderSize ? kHeaderSize : kHeaderSize + text_length_;
    error_ = "the link closed inside a frame (" + std::to_string(pending_.size()) + " of " +
             std::to_string(expected) + " bytes received)";
  }
  return !failed();
}
