#include "source/socks_relay.h"

#include <unistd.h>

#include <cerrno>

#include "base/unique_fd.h"
#include "source/net.h"
#include "source/repository_source.h"

namespace {

constexpr unsigned char kSocksVersion = 4;
constexpr unsigned char kConnectCommand = 1;
constexpr unsigned char kRequestGranted = 90;
constexpr std::size_t kReplySize = 8;

// Reads the whole reply, however the relay splits it into segments; fewer
// bytes only when the relay ends the connection (or fails) early.
std::size_t read_reply(int fd, unsigned char* reply) {
  std::size_t have = 0;
  while (have < kReplySize) {
    ssize_t got = ::read(fd, reply + have, kReplySize - have);
    if (got < 0 && errno == EINTR) continue;
    if (got <= 0) break;
    have += static_cast<std::size_t>(got);
  }
  return have;
}

// Asks `relay`, on the open connection `fd` to it, for a tunnel; 0 when it
// is granted, else -1 with error_text set.
int request_tunnel(const SocksRelay& relay, int fd, const PeerAddress& target, int port) {
  const unsigned char* to = reinterpret_cast<const unsigned char*>(
      &reinterpret_cast<const sockaddr_in*>(&target.storage)->sin_addr.s_addr);
  const unsigned char head[8] = {kSocksVersion,
                                 kConnectCommand,
                                 static_cast<unsigned char>((port >> 8) & 0xff),
                                 static_cast<unsigned char>(port & 0xff),
                                 to[0],
                                 to[1],
                                 to[2],
                                 to[3]};
  unsigned char reply[kReplySize];
  // The user id goes with its terminating zero byte.
  if (send_bytes(fd, head, sizeof head) != 0 ||
      send_bytes(fd, relay.user_id.c_str(), relay.user_id.size() + 1) != 0 ||
      read_reply(fd, reply) != kReplySize) {
    set_error_text("error talking to socks host");
    return -1;
  }
  if (reply[0] != 0 || reply[1] != kRequestGranted) {
    set_error_text("socks login failed");
    return -1;
  }
  return 0;
}

}  // namespace

std::optional<SocksRelay> resolve_socks_relay(const std::string& host, int port,
                                              const std::string& user_id) {
  std::vector<PeerAddress> addresses;
  if (port < 0 || port > 65535 || resolve_host(host, &addresses) != 0) {
    set_error_text("couldn't resolve socks host");
    return std::nullopt;
  }
  return SocksRelay{std::move(addresses), port, user_id};
}

int relay_connect(const SocksRelay& relay, const PeerAddress& target, int port) {
  if (target.is_ipv6()) {
    set_error_text(kSocksIpv6Text);
    return -1;
  }
  UniqueFd connection(connect_tcp(relay.addresses, relay.port));
  if (!connection) {
    set_error_text("couldn't connect to socks host");
    return -1;
  }
  if (request_tunnel(relay, connection.get(), target, port) != 0) return -1;
  return connection.release();
}
