// Scripted peers for the network source tests: a listener on a loopback
// address whose connections are served one after another, in a thread of
// their own, by a script. Every wait is bounded, so a client that never
// comes or never answers fails the test instead of hanging it.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <functional>
#include <stdexcept>
#include <string>
#include <thread>

#include "base/unique_fd.h"
#include "scratch_dir.h"
#include "source/net.h"
#include "source/repository_source.h"

namespace fake_peer {

// The loopback address the unit tests listen on.
inline constexpr const char* kAddress = "127.0.0.9";

inline std::uint32_t address_of(const char* text) {
  in_addr address{};
  ::inet_pton(AF_INET, text, &address);
  return address.s_addr;
}

// A listening socket on `address`:`port` (0: any free port).
inline UniqueFd listen_on(const char* address, int port) {
  UniqueFd fd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  int on = 1;
  ::setsockopt(fd.get(), SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
  sockaddr_in local{};
  local.sin_family = AF_INET;
  local.sin_port = htons(static_cast<std::uint16_t>(port));
  local.sin_addr.s_addr = address_of(address);
  if (::bind(fd.get(), reinterpret_cast<sockaddr*>(&local), sizeof local) != 0 ||
      ::listen(fd.get(), 8) != 0) {
    throw std::runtime_error("cannot listen on " + std::string(address) + ":" +
                             std::to_string(port));
  }
  return fd;
}

inline int port_of(int listener) {
  sockaddr_in local{};
  socklen_t size = sizeof local;
  ::getsockname(listener, reinterpret_cast<sockaddr*>(&local), &size);
  return ntohs(local.sin_port);
}

// The next connection on `listener`, waiting at most 5 s; reads on it give
// up after 5 s as well.
inline UniqueFd accept_one(int listener) {
  pollfd wait{listener, POLLIN, 0};
  if (::poll(&wait, 1, 5000) != 1) return UniqueFd();
  UniqueFd fd(::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC));
  timeval limit{5, 0};
  ::setsockopt(fd.get(), SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
  return fd;
}

// One line from the client, line end included; "" at end of data.
inline std::string read_line(int fd) {
  std::string line;
  char byte;
  while (line.size() < 8192 && ::read(fd, &byte, 1) == 1) {
    line += byte;
    if (byte == '\n') break;
  }
  return line;
}

inline void send_text(int fd, const std::string& text) {
  ::send(fd, text.data(), text.size(), MSG_NOSIGNAL);
}

// Serves `connections` connections on `address`:`port` with `script`
// (given the connection and its number from 0). The destructor waits for
// the script to end.
class Peer {
 public:
  using Script = std::function<void(int fd, int index)>;

  Peer(const char* address, int port, Script script, int connections = 1)
      : listener_(listen_on(address, port)), port_(port_of(listener_.get())) {
    thread_ = std::thread([this, script, connections] {
      for (int index = 0; index < connections; ++index) {
        UniqueFd client = accept_one(listener_.get());
        if (!client) return;
        script(client.get(), index);
      }
    });
  }
  ~Peer() { thread_.join(); }
  Peer(const Peer&) = delete;
  Peer& operator=(const Peer&) = delete;

  int port() const { return port_; }

 private:
  UniqueFd listener_;
  int port_;
  std::thread thread_;
};

}  // namespace fake_peer

// A fixture for the network sources: a scratch directory for the fetched
// files, a clear error_text, and the default time limit restored afterwards.
class NetSourceTest : public ::testing::Test {
 protected:
  void SetUp() override { set_error_text(""); }
  void TearDown() override { set_network_time_limit(std::chrono::seconds(120)); }

  std::string local(const std::string& name) const { return scratch_ / name; }
  static std::string contents(const std::string& path) { return read_text(path); }
  static void write(const std::string& path, const std::string& text) { write_text(path, text); }

  ScratchDir scratch_;
};
