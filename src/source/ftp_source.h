// The repository on an FTP server, reached in passive mode with one login
// serving every fetch until a retrieval fails. A source made with a SOCKS
// relay (socks_relay.h) makes every connection through it; the relay is
// the source's own and no other connection of the process uses it. Data
// connections always go to the address the control connection reached: the
// host numbers of a PASV reply are checked but never followed. Over IPv6
// the data port comes from EPSV (RFC 2428), over IPv4 from PASV. A reply
// must arrive whole within the reply limit and a retrieval keep the pace
// of net.h, or the fetch fails.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "source/net.h"
#include "source/repository_source.h"
#include "source/socks_relay.h"

// `host` is a name, dotted quad or IPv6 address (bare, or in brackets to
// carry a port), with ":port" when the server does not listen on port 21;
// anything else fails as a failed lookup (split_host_port). A name may
// resolve to several addresses, tried in order. With a `relay`, every
// connection goes through it, to the IPv4 addresses only: nullptr with
// error_text kSocksIpv6Text when the host has none.
std::unique_ptr<RepositorySource> new_ftp_source(
    const std::string& host, const std::string& user, const std::string& password,
    const std::string& path, const std::optional<SocksRelay>& relay = std::nullopt);

// The FTP source behind the SOCKS relay at `socks_host` and `socks_port`,
// asked with `socks_user`. nullptr with error_text set when the relay
// (checked first) or the FTP host cannot be resolved.
std::unique_ptr<RepositorySource> new_socks_ftp_source(
    const std::string& socks_host, int socks_port, const std::string& socks_user,
    const std::string& host, const std::string& user, const std::string& password,
    const std::string& path);

// Reads one reply, multi-line replies included, into `buffer` (a buffer of
// its own of 256 bytes when none is given); the last line read stays there.
// The reply code, or -1 when no reply could be read.
int read_reply(int fd, char* buffer = nullptr, std::size_t capacity = 0);

// The data port named by a PASV reply line: six numbers 0 to 255 in
// parentheses after the first "("; -1 when they are not there.
int parse_pasv_port(const char* line);

// The data port named by an EPSV reply line (RFC 2428): "(|||port|)" after
// the first "(", any printable delimiter in place of "|"; -1 when it is not
// there or the port lies outside 1 to 65535. An address, were one named,
// would be ignored.
int parse_epsv_port(const char* line);

// The port of an FTP server whose host names none.
inline constexpr int kFtpPort = 21;

// Where an FTP server listens and how its connections reach it.
struct FtpServer {
  std::vector<PeerAddress> addresses;  // tried in order
  int port = kFtpPort;
  std::optional<SocksRelay> relay;  // nullopt: direct connections
};

// A connection to `port` of the first of the server's addresses that takes
// one, through its relay when it has one; -1 with error_text set. `reached`
// (when given) gets the address connected to.
int connect_to_server(const FtpServer& server, int port, PeerAddress* reached = nullptr);

// Connects to the server, logs in and sets image type. The control
// connection, or -1 with error_text set; `reached` as for
// connect_to_server.
int ftp_login(const FtpServer& server, const std::string& user, const std::string& password,
              PeerAddress* reached = nullptr);

// Retrieves `remote_path` over a passive data connection to the server's
// first address (the one its control connection reached) into `local_fd`,
// through `check` when there is one (see copy_fd). The bytes copied, or -1
// (no text set).
long long ftp_retrieve(int control, const FtpServer& server, const std::string& remote_path,
                       int local_fd, long long expected_size, TransferCheck* check = nullptr);
