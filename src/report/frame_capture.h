// Test support: captures the messages that report() emits by standing in
// for the front end on a socket pair, and decodes the frames.
#pragma once

#include <sys/socket.h>
#include <unistd.h>

#include <cstdint>
#include <cstring>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "report/report.h"

struct Frame {
  int kind;
  std::string text;
  bool operator==(const Frame&) const = default;
};

class FrameCapture {
 public:
  FrameCapture() : saved_(front_end_fd) { open(); }
  ~FrameCapture() {
    finish();
    front_end_fd = saved_;
  }

  // Every frame sent since the last call.
  std::vector<Frame> take() {
    std::string bytes = finish();
    open();
    return decode(bytes);
  }

  // The raw frames of a byte stream: kind, length, text and its zero byte.
  static std::vector<Frame> decode(const std::string& bytes) {
    std::vector<Frame> frames;
    std::size_t at = 0;
    while (at + 8 <= bytes.size()) {
      int32_t kind;
      uint32_t length;
      std::memcpy(&kind, bytes.data() + at, 4);
      std::memcpy(&length, bytes.data() + at + 4, 4);
      at += 8;
      if (length == 0 || at + length > bytes.size()) break;
      frames.push_back({kind, std::string(bytes.data() + at, length - 1)});
      at += length;
    }
    return frames;
  }

 private:
  // A reader drains the link all the time, so that a long run of messages
  // never fills the socket buffer and blocks report().
  void open() {
    ::socketpair(AF_UNIX, SOCK_STREAM, 0, fds_);
    front_end_fd = fds_[0];
    bytes_.clear();
    reader_ = std::thread([this] {
      char buffer[65536];
      ssize_t got;
      while ((got = ::read(fds_[1], buffer, sizeof buffer)) > 0) bytes_.append(buffer, got);
    });
  }
  std::string finish() {
    ::shutdown(fds_[0], SHUT_WR);
    reader_.join();
    ::close(fds_[0]);
    ::close(fds_[1]);
    return bytes_;
  }

  int fds_[2];
  int saved_;
  std::string bytes_;
  std::thread reader_;
};
