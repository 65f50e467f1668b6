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

#include "files/unique_fd.h"
#include "report/report.h"

int open_front_end_link(int port) {
  UniqueFd fd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (!fd) return -1;

  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(static_cast<uint16_t>(port & 0xffff));
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);

  int buffer_size = 65536;
  ::setsockopt(fd.get(), SOL_SOCKET, SO_SNDBUF, &buffer_size, sizeof buffer_size);
  ::setsockopt(fd.get(), SOL_SOCKET, SO_RCVBUF, &buffer_size, sizeof buffer_size);

  if (::connect(fd.get(), reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) return -1;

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

ssize_t write_all(int fd, const void* bytes, std::size_t count) {
  const char* data = static_cast<const char*>(bytes);
  std::size_t written = 0;
  while (written < count) {
    ssize_t result = ::write(fd, data + written, count - written);
    if (result < 0) {
      if (errno == EAGAIN || errno == EINTR) continue;
      return -1;
    }
    if (result == 0) break;
    written += static_cast<std::size_t>(result);
  }
  return static_cast<ssize_t>(written);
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
