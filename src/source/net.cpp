#include "source/net.h"

#include <arpa/inet.h>
#include <netdb.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <string_view>

#include "base/unique_fd.h"
#include "base/whole_number.h"
#include "report/failure_cause.h"
#include "source/repository_source.h"

namespace {

std::chrono::milliseconds time_limit = std::chrono::seconds(120);
std::chrono::seconds reply_limit{120};
std::chrono::seconds rate_window{120};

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

// Waits until `fd` has data, the time limit without progress passes or
// `deadline` comes; 0 when there is data, else -1 with errno ETIMEDOUT.
int wait_for_data(int fd, NetClock::time_point deadline) {
  for (;;) {
    auto wait = time_limit;
    if (deadline != NetClock::time_point::max()) {
      auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - NetClock::now());
      if (left.count() <= 0) break;
      wait = std::min(wait, left);
    }
    pollfd watched{fd, POLLIN, 0};
    int ready = ::poll(&watched, 1, static_cast<int>(wait.count()));
    if (ready > 0) return 0;
    if (ready == 0) break;
    if (errno != EINTR) return -1;
  }
  errno = ETIMEDOUT;
  return -1;
}

// The address of `text` when it is an IPv6 address, bare or in brackets.
std::optional<in6_addr> ipv6_literal(std::string text) {
  if (text.size() > 2 && text.front() == '[' && text.back() == ']') {
    text = text.substr(1, text.size() - 2);
  }
  in6_addr address{};
  if (::inet_pton(AF_INET6, text.c_str(), &address) != 1) return std::nullopt;
  return address;
}

PeerAddress ipv6_peer(const in6_addr& address) {
  PeerAddress peer;
  auto* v6 = reinterpret_cast<sockaddr_in6*>(&peer.storage);
  v6->sin6_family = AF_INET6;
  v6->sin6_addr = address;
  peer.length = sizeof(sockaddr_in6);
  return peer;
}

// The decimal port in `digits` (1 to 65535), or nullopt.
std::optional<int> parse_port(const std::string& digits) {
  if (digits.size() > 5) return std::nullopt;
  std::optional<long long> port = parse_whole_number(digits, 1, 65535);
  if (!port) return std::nullopt;
  return static_cast<int>(*port);
}

// The length of the four dot-separated numbers (each digits after an
// optional sign) that `text` begins with; 0 when it begins otherwise.
std::size_t four_numbers_length(std::string_view text) {
  std::size_t at = 0;
  for (int part = 0; part < 4; ++part) {
    if (part > 0) {
      if (at >= text.size() || text[at] != '.') return 0;
      ++at;
    }
    if (at < text.size() && (text[at] == '-' || text[at] == '+')) ++at;
    std::size_t digits = at;
    while (at < text.size() && std::isdigit(static_cast<unsigned char>(text[at]))) ++at;
    if (at == digits) return 0;
  }
  return at;
}

// Whether `host` is written as an IPv4 address rather than a name: made of
// digits, dots and signs only (no name has an all-numeric top label), or
// beginning with four numbers. Such a host is a whole dotted quad or nothing:
// never looked up, never wrapped into another address.
bool numeric_host(std::string_view host) {
  if (!host.empty() && host.find_first_not_of("0123456789.+-") == std::string_view::npos)
    return true;
  return four_numbers_length(host) > 0;
}

// Reads the dotted quad at the start of `text` (after blanks), each number
// a whole one from 0 to 255. The bytes it spans, 0 when there is none.
std::size_t read_dotted_quad(std::string_view text, std::uint32_t* address) {
  std::size_t at = 0;
  while (at < text.size() && std::isspace(static_cast<unsigned char>(text[at]))) ++at;
  std::uint32_t host_order = 0;
  for (int part = 0; part < 4; ++part) {
    if (part > 0) {
      if (at >= text.size() || text[at] != '.') return 0;
      ++at;
    }
    std::size_t digits = at;
    while (at < text.size() && std::isdigit(static_cast<unsigned char>(text[at]))) ++at;
    std::optional<long long> value = parse_whole_number(text.substr(digits, at - digits), 0, 255);
    if (!value) return 0;
    host_order = (host_order << 8) | static_cast<std::uint32_t>(*value);
  }
  *address = htonl(host_order);
  return at;
}

// "[address]" or "[address]:port" with an IPv6 address in the brackets.
std::optional<HostAndPort> split_bracketed(const std::string& text, int default_port) {
  std::size_t close = text.find(']');
  if (close == std::string::npos) return std::nullopt;
  std::string host = text.substr(1, close - 1);
  if (!ipv6_literal(host)) return std::nullopt;
  HostAndPort result{host, default_port};
  if (close + 1 == text.size()) return result;
  if (text[close + 1] != ':') return std::nullopt;
  std::optional<int> port = parse_port(text.substr(close + 2));
  if (!port) return std::nullopt;
  result.port = *port;
  return result;
}

}  // namespace

void set_network_time_limit(std::chrono::milliseconds limit) { time_limit = limit; }

std::chrono::milliseconds network_time_limit() { return time_limit; }

void set_slow_peer_limits(std::chrono::seconds whole_reply, std::chrono::seconds window) {
  reply_limit = whole_reply;
  rate_window = window;
}

std::chrono::seconds whole_reply_limit() { return reply_limit; }

std::chrono::seconds transfer_rate_window() { return rate_window; }

void note_transfer_too_slow() {
  note_failure_cause("transfer too slow: under 1 KiB/s for %lld s",
                     static_cast<long long>(rate_window.count()));
}

std::string PeerAddress::text() const {
  char shown[INET6_ADDRSTRLEN] = "";
  if (is_ipv6()) {
    ::inet_ntop(AF_INET6, &reinterpret_cast<const sockaddr_in6*>(&storage)->sin6_addr, shown,
                sizeof shown);
  } else {
    ::inet_ntop(AF_INET, &reinterpret_cast<const sockaddr_in*>(&storage)->sin_addr, shown,
                sizeof shown);
  }
  return shown;
}

PeerAddress ipv4_peer(std::uint32_t address) {
  PeerAddress peer;
  auto* v4 = reinterpret_cast<sockaddr_in*>(&peer.storage);
  v4->sin_family = AF_INET;
  v4->sin_addr.s_addr = address;
  peer.length = sizeof(sockaddr_in);
  return peer;
}

int parse_dotted_quad(const char* text, std::uint32_t* address) {
  return read_dotted_quad(text, address) > 0 ? 0 : -1;
}

std::optional<HostAndPort> split_host_port(const std::string& text, int default_port) {
  if (text.starts_with('[')) return split_bracketed(text, default_port);
  std::size_t colon = text.find(':');
  if (colon != std::string::npos && text.find(':', colon + 1) != std::string::npos) {
    if (!ipv6_literal(text)) return std::nullopt;
    return HostAndPort{text, default_port};
  }
  HostAndPort result{text.substr(0, colon), default_port};
  if (result.host.empty()) return std::nullopt;
  for (unsigned char byte : result.host) {
    if (!std::isalnum(byte) && byte != '.' && byte != '-' && byte != '_') return std::nullopt;
  }
  std::size_t numbers = four_numbers_length(result.host);
  if (numbers > 0 && numbers != result.host.size()) return std::nullopt;
  if (colon == std::string::npos) return result;
  std::optional<int> port = parse_port(text.substr(colon + 1));
  if (!port) return std::nullopt;
  result.port = *port;
  return result;
}

std::string url_host(const std::string& text) {
  if (!text.starts_with('[') && ipv6_literal(text)) return "[" + text + "]";
  return text;
}

int resolve_host(const std::string& host, std::vector<PeerAddress>* addresses) {
  addresses->clear();
  std::uint32_t quad;
  if (!host.empty() && read_dotted_quad(host, &quad) == host.size()) {
    addresses->push_back(ipv4_peer(quad));
    return 0;
  }
  // A number that is no address is refused, not looked up as a name.
  if (numeric_host(host)) return -1;
  if (std::optional<in6_addr> literal = ipv6_literal(host)) {
    addresses->push_back(ipv6_peer(*literal));
    return 0;
  }
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* found = nullptr;
  if (::getaddrinfo(host.c_str(), nullptr, &hints, &found) != 0 || found == nullptr) return -1;
  for (const addrinfo* entry = found; entry != nullptr; entry = entry->ai_next) {
    if ((entry->ai_family != AF_INET && entry->ai_family != AF_INET6) ||
        entry->ai_addrlen > sizeof(sockaddr_storage)) {
      continue;
    }
    PeerAddress peer;
    std::memcpy(&peer.storage, entry->ai_addr, entry->ai_addrlen);
    peer.length = entry->ai_addrlen;
    addresses->push_back(peer);
  }
  ::freeaddrinfo(found);
  return addresses->empty() ? -1 : 0;
}

int open_tcp(const PeerAddress& address, int port) {
  UniqueFd socket(::socket(address.storage.ss_family, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (!socket || apply_time_limit(socket.get()) != 0) return -1;
  PeerAddress peer = address;
  auto wire_port = htons(static_cast<std::uint16_t>(port & 0xffff));
  if (peer.is_ipv6()) {
    reinterpret_cast<sockaddr_in6*>(&peer.storage)->sin6_port = wire_port;
  } else {
    reinterpret_cast<sockaddr_in*>(&peer.storage)->sin_port = wire_port;
  }
  int result;
  do {
    result = ::connect(socket.get(), reinterpret_cast<sockaddr*>(&peer.storage), peer.length);
  } while (result != 0 && errno == EINTR);
  if (result != 0) return -1;
  return socket.release();
}

int connect_tcp(const std::vector<PeerAddress>& addresses, int port, PeerAddress* reached) {
  for (const PeerAddress& address : addresses) {
    int fd = open_tcp(address, port);
    if (fd >= 0) {
      if (reached != nullptr) *reached = address;
      return fd;
    }
    note_failure_cause("connecting to %s port %d: %s", address.text().c_str(), port,
                       std::strerror(errno));
  }
  set_error_text("connection failed");
  return -1;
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

int read_line(int fd, char* buffer, std::size_t capacity, bool* end_of_data,
              NetClock::time_point deadline) {
  if (end_of_data != nullptr) *end_of_data = false;
  LineScan line{buffer, capacity};
  for (;;) {
    if (line.length >= capacity) return -1;
    if (deadline != NetClock::time_point::max() && wait_for_data(fd, deadline) != 0) return -1;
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
