#include "source/net.h"

#include <arpa/inet.h>
#include <netdb.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstring>

#include "base/unique_fd.h"
#include "report/failure_cause.h"
#include "source/repository_source.h"

namespace {

std::chrono::milliseconds time_limit = std::chrono::seconds(120);

// Every blocking call on the socket (connect included, which Linux bounds by
// the send time-out) now returns with EAGAIN or EINPROGRESS once the limit
// passes without progress.
int apply_time_limit(int fd) {
  auto micros = std::chrono::duration_cast<std::chrono::microseconds>(time_limit).count();
  timeval limit{};
  limit.tv_sec = static_cast<time_t>(micros / 1000000);
  limit.tv_usec = static_cast<suseconds_t>(micros % 1000000);
  if (::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit) != 0) return -1;
  return ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &limit, sizeof limit);
}

ssize_t read_byte(int fd, char* byte) {
  ssize_t got;
  do {
    got = ::read(fd, byte, 1);
  } while (got < 0 && errno == EINTR);
  return got;
}

// Lines are looked at in pieces of this size.
constexpr std::size_t kPeekSize = 512;

// The part of a line read so far.
struct LineScan {
  char* buffer;
  std::size_t capacity;
  std::size_t length = 0;
  bool done = false;      // the line feed was taken
  bool too_long = false;  // the line does not fit

  // Takes bytes up to and including a line feed, as long as the line fits
  // (carriage returns dropped). The number of bytes taken.
  std::size_t take(const char* bytes, std::size_t count) {
    std::size_t at = 0;
    while (at < count) {
      if (length >= capacity) {
        too_long = true;
        return at;
      }
      char byte = bytes[at++];
      if (byte == '\n') {
        done = true;
        return at;
      }
      if (byte != '\r') buffer[length++] = byte;
    }
    return at;
  }
};

// Removes from the connection `count` bytes that a look has seen there.
int consume(int fd, std::size_t count) {
  char discard[kPeekSize];
  while (count > 0) {
    ssize_t got = ::read(fd, discard, std::min(count, sizeof discard));
    if (got < 0 && errno == EINTR) continue;
    if (got <= 0) return -1;
    count -= static_cast<std::size_t>(got);
  }
  return 0;
}

}  // namespace

void set_network_time_limit(std::chrono::milliseconds limit) { time_limit = limit; }

std::chrono::milliseconds network_time_limit() { return time_limit; }

int parse_dotted_quad(const char* text, std::uint32_t* address) {
  int part[4];
  if (std::sscanf(text, "%d.%d.%d.%d", &part[0], &part[1], &part[2], &part[3]) != 4) return -1;
  std::uint32_t host_order = 0;
  for (int value : part) {
    if (value < 0 || value > 255) return -1;
    host_order = (host_order << 8) | static_cast<std::uint32_t>(value);
  }
  *address = htonl(host_order);
  return 0;
}

std::optional<HostAndPort> split_host_port(const std::string& text, int default_port) {
  std::size_t colon = text.find(':');
  HostAndPort result{text.substr(0, colon), default_port};
  if (result.host.empty()) return std::nullopt;
  for (unsigned char byte : result.host) {
    if (!std::isalnum(byte) && byte != '.' && byte != '-' && byte != '_') return std::nullopt;
  }
  int part[4];
  int consumed = 0;
  if (std::sscanf(result.host.c_str(), "%d.%d.%d.%d%n", &part[0], &part[1], &part[2], &part[3],
                  &consumed) == 4 &&
      static_cast<std::size_t>(consumed) != result.host.size()) {
    return std::nullopt;
  }
  if (colon == std::string::npos) return result;
  std::string digits = text.substr(colon + 1);
  if (digits.empty() || digits.size() > 5) return std::nullopt;
  int port = 0;
  for (unsigned char byte : digits) {
    if (!std::isdigit(byte)) return std::nullopt;
    port = port * 10 + (byte - '0');
  }
  if (port < 1 || port > 65535) return std::nullopt;
  result.port = port;
  return result;
}

int resolve_host(const std::string& host, std::uint32_t* address) {
  if (parse_dotted_quad(host.c_str(), address) == 0) return 0;
  addrinfo hints{};
  hints.ai_family = AF_INET;
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* found = nullptr;
  if (::getaddrinfo(host.c_str(), nullptr, &hints, &found) != 0 || found == nullptr) return -1;
  *address = reinterpret_cast<sockaddr_in*>(found->ai_addr)->sin_addr.s_addr;
  ::freeaddrinfo(found);
  return 0;
}

int open_tcp(std::uint32_t address, int port) {
  UniqueFd socket(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (!socket || apply_time_limit(socket.get()) != 0) return -1;
  sockaddr_in peer{};
  peer.sin_family = AF_INET;
  peer.sin_port = htons(static_cast<std::uint16_t>(port & 0xffff));
  peer.sin_addr.s_addr = address;
  int result;
  do {
    result = ::connect(socket.get(), reinterpret_cast<sockaddr*>(&peer), sizeof peer);
  } while (result != 0 && errno == EINTR);
  if (result != 0) return -1;
  return socket.release();
}

int connect_tcp(std::uint32_t address, int port) {
  int fd = open_tcp(address, port);
  if (fd < 0) {
    in_addr shown{};
    shown.s_addr = address;
    note_failure_cause("connecting to %s port %d: %s", ::inet_ntoa(shown), port,
                       std::strerror(errno));
    set_error_text("connection failed");
  }
  return fd;
}

int send_bytes(int fd, const void* data, std::size_t length) {
  const char* next = static_cast<const char*>(data);
  while (length > 0) {
    // MSG_NOSIGNAL: a closed peer gives EPIPE here instead of a signal.
    ssize_t written = ::send(fd, next, length, MSG_NOSIGNAL);
    if (written < 0 && errno == EINTR) continue;
    if (written <= 0) return -1;
    next += written;
    length -= static_cast<std::size_t>(written);
  }
  return 0;
}

long send_line(int fd, const char* format, ...) {
  char line[4096];
  va_list values;
  va_start(values, format);
  int length = std::vsnprintf(line, sizeof line, format, values);
  va_end(values);
  // A line that does not fit is refused whole: a cut command must never
  // reach the peer.
  if (length < 0 || static_cast<std::size_t>(length) >= sizeof line) return -1;
  if (send_bytes(fd, line, static_cast<std::size_t>(length)) != 0) return -1;
  return length;
}

int read_line(int fd, char* buffer, std::size_t capacity, bool* end_of_data) {
  if (end_of_data != nullptr) *end_of_data = false;
  LineScan line{buffer, capacity};
  for (;;) {
    if (line.length >= capacity) return -1;
    // A look at what has arrived, taken from the connection only as far as
    // the line goes: a read or two per line instead of one per byte.
    char chunk[kPeekSize];
    ssize_t seen = ::recv(fd, chunk, sizeof chunk, MSG_PEEK);
    if (seen < 0 && errno == EINTR) continue;
    bool peeked = seen >= 0;
    // Not a socket (a pipe): one byte at a time, read for good.
    if (seen < 0 && errno == ENOTSOCK) seen = read_byte(fd, chunk);
    if (seen < 0) return -1;
    if (seen == 0) {
      if (end_of_data != nullptr) *end_of_data = true;
      break;
    }
    std::size_t taken = line.take(chunk, static_cast<std::size_t>(seen));
    if (peeked && consume(fd, taken) != 0) return -1;
    if (line.too_long) return -1;
    if (line.done) break;
  }
  buffer[line.length] = '\0';
  return static_cast<int>(line.length);
}
