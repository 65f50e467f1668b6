// A SOCKS version 4 relay as one FTP source uses it: the relay's address,
// port and user id, resolved when the source is made and carried by that
// source alone, so that no other source (a WWW proxy, another FTP server)
// ever goes through it. The relay is given IPv4 addresses only: host names
// are resolved locally.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

struct SocksRelay {
  std::uint32_t address = 0;  // network byte order
  int port = 0;
  std::string user_id;
};

// The relay at `host` and `port` (0 to 65535) asking with `user_id`, or
// nullopt with error_text "couldn't resolve socks host" when the port lies
// outside that range or the host does not resolve.
std::optional<SocksRelay> resolve_socks_relay(const std::string& host, int port,
                                              const std::string& user_id);

// A connection through `relay` to `address` (network byte order) and
// `port`, or -1 with error_text set: "couldn't connect to socks host",
// "error talking to socks host" or "socks login failed".
int relay_connect(const SocksRelay& relay, std::uint32_t address, int port);
