// A SOCKS version 4 relay as one FTP source uses it: the relay's address,
// port and user id, resolved when the source is made and carried by that
// source alone, so that no other source (a WWW proxy, another FTP server)
// ever goes through it. The relay itself may be reached over IPv4 or IPv6,
// but version 4 of the protocol carries IPv4 targets only: host names are
// resolved locally, and an IPv6 target is refused here.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "source/net.h"

struct SocksRelay {
  std::vector<PeerAddress> addresses;  // tried in order
  int port = 0;
  std::string user_id;
};

// The text of a target that SOCKS version 4 cannot carry.
inline constexpr const char* kSocksIpv6Text = "socks4 cannot carry IPv6 host";

// The relay at `host` and `port` (0 to 65535) asking with `user_id`, or
// nullopt with error_text "couldn't resolve socks host" when the port lies
// outside that range or the host does not resolve.
std::optional<SocksRelay> resolve_socks_relay(const std::string& host, int port,
                                              const std::string& user_id);

// A connection through `relay` to `target` and `port`, or -1 with
// error_text set: "couldn't connect to socks host", "error talking to socks
// host", "socks login failed", or kSocksIpv6Text for an IPv6 target.
int relay_connect(const SocksRelay& relay, const PeerAddress& target, int port);
