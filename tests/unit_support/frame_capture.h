// Test support: captures the messages that report() emits by standing in
// for the front end on a socket pair, and decodes the frames with the
// front end's own decoder (report/frame_decoder.h).
#pragma once

#include <sys/socket.h>
#include <unistd.h>

#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "report/frame_decoder.h"
#include "report/report.h"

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

  // The complete frames at the start of a byte stream; a cut last frame,
  // and anything from a malformed frame on, are left out.
  static std::vector<Frame> decode(const std::string& bytes) {
    std::vector<Frame> frames;
    FrameDecoder().feed(bytes.data(), bytes.size(), frames);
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
