/*
 * Opens the loopback connection to a front end and writes message frames to it, either directly or
 * through one batch buffer shared by the whole process. While a batch is open, queue_message()
 * copies frames into the buffer, and write_batch() empties it when the outermost batch ends, on a
 * flush, when the next frame does not fit or when the descriptor changes. Otherwise send_message()
 * writes the frame at once in three parts.
 */
#include "report/front_end.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <utility>

#include "base/file_io.h"
#include "base/unique_fd.h"
#include "report/report.h"

int open_front_end_link(int port) {
  UniqueFd fd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (!fd) return -1;

  sockaddr_in address{};
  address.sin_family = AF_INET;
  // Ports wrap at 65536, so 70000 connects to 4464.
  address.sin_port = htons(static_cast<uint16_t>(port & 0xffff));
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);

  int buffer_size = 65536;
  ::setsockopt(fd.get(), SOL_SOCKET, SO_SNDBUF, &buffer_size, sizeof buffer_size);
  ::setsockopt(fd.get(), SOL_SOCKET, SO_RCVBUF, &buffer_size, sizeof buffer_size);

  if (::connect(fd.get(), reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) return -1;

  // Makes close() wait up to 60 seconds for unsent data, so that the last frames can still reach
  // the front end.
  linger hold{1, 60};
  if (::setsockopt(fd.get(), SOL_SOCKET, SO_LINGER, &hold, sizeof hold) != 0) return -1;
  return fd.release();
}

int connect_front_end(int port) {
  front_end_fd = open_front_end_link(port);
  if (front_end_fd == -1) {
    std::fputs("Unable to connect to interface\n", stderr);
    std::exit(1);
  }
  return front_end_fd;
}

namespace {

// The frames of one batch: the link descriptor they are meant for and their
// bytes. A fixed buffer, so that reporting progress never allocates; the
// sixty-odd progress frames of a large block need well under 1 KiB.
struct FrameBatchBuffer {
  int depth = 0;
  int fd = -1;
  std::size_t used = 0;
  char bytes[8192];
};
FrameBatchBuffer batch;

int write_batch() {
  if (batch.used == 0) return 0;
  // The buffer counts as empty before the write, so frames of a failed write are dropped and not
  // sent again later.
  std::size_t count = std::exchange(batch.used, 0);
  return write_all(batch.fd, batch.bytes, count) == static_cast<ssize_t>(count) ? 0 : -1;
}

}  // namespace

void begin_frame_batch() { ++batch.depth; }

int end_frame_batch() {
  // An end without a matching begin is ignored and leaves depth at 0.
  if (batch.depth == 0 || --batch.depth > 0) return 0;
  return write_batch();
}

int flush_frame_batch() { return write_batch(); }

int queue_message(int fd, int kind, const char* text) {
  if (batch.depth == 0 || fd == -1 || text == nullptr) return send_message(fd, kind, text);
  std::size_t length = std::strlen(text) + 1;
  int result = 0;
  if (batch.fd != fd || batch.used + 8 + length > sizeof batch.bytes) result = write_batch();
  batch.fd = fd;
  // A text of more than 8183 characters cannot fit even an empty buffer. The test above was then
  // true as well, so earlier frames have already left and the order holds.
  if (8 + length > sizeof batch.bytes) return send_message(fd, kind, text) == 0 ? result : -1;
  int32_t kind_field = kind;
  uint32_t length_field = static_cast<uint32_t>(length);
  std::memcpy(batch.bytes + batch.used, &kind_field, 4);
  std::memcpy(batch.bytes + batch.used + 4, &length_field, 4);
  std::memcpy(batch.bytes + batch.used + 8, text, length);
  batch.used += 8 + length;
  // A -1 here concerns the frames written out before; this one is in the buffer all the same.
  return result;
}

int send_message(int fd, int kind, const char* text) {
  if (fd == -1 || text == nullptr) return 0;
  // The link is little-endian, as is every host the updater runs on.
  int32_t kind_field = kind;
  if (write_all(fd, &kind_field, 4) != 4) return -1;
  std::size_t length = std::strlen(text) + 1;
  uint32_t length_field = static_cast<uint32_t>(length);
  if (write_all(fd, &length_field, 4) != 4) return -1;
  if (write_all(fd, text, length) != static_cast<ssize_t>(length)) return -1;
  return 0;
}
