// The small network layer beneath the FTP, relay and proxy sources: name
// resolution to every address family (IPv4 and IPv6), direct TCP
// connections tried address by address, and line I/O on them. A SOCKS
// relay is the business of the FTP source that uses one (socks_relay.h).
//
// No wait lasts forever: every connect, read and write on a connection made
// here gives up after the network time limit (120 s) passes without
// progress, and then fails as any failed call does. A peer that keeps
// sending a few bytes at a time is bounded too: a line read against a
// deadline (an FTP reply, a proxy's header block must be whole within the
// reply limit, 120 s) and a data transfer paced by a TransferPace (cut when
// less than 1 KiB/s arrives over the pace window, 120 s) end as well.
// Nothing here sets error_text except connect_tcp.
#pragma once

#include <netinet/in.h>
#include <sys/socket.h>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

// The longest wait without progress on a connection opened after the call.
// The updater always uses the default; tests shorten it.
void set_network_time_limit(std::chrono::milliseconds limit);
std::chrono::milliseconds network_time_limit();

// The limits on a slow peer, 120 s each: the time in which an FTP reply or a
// proxy's header block must arrive whole, and the window over which a data
// transfer must average kMinimumTransferRate. The updater always uses the
// defaults; tests shorten them (whole seconds, as libcurl takes the window).
void set_slow_peer_limits(std::chrono::seconds whole_reply, std::chrono::seconds rate_window);
std::chrono::seconds whole_reply_limit();
std::chrono::seconds transfer_rate_window();

// Bytes per second below which a transfer counts as too slow.
inline constexpr long kMinimumTransferRate = 1024;

// Notes the cause of a transfer that a TransferPace (files/transfer_pace.h)
// cut for its rate: "transfer too slow: under 1 KiB/s for 120 s".
void note_transfer_too_slow();

// One address of a peer, IPv4 or IPv6; the port is given when connecting.
struct PeerAddress {
  sockaddr_storage storage{};
  socklen_t length = 0;

  bool is_ipv6() const { return storage.ss_family == AF_INET6; }
  // The address as text ("192.0.2.7", "2001:db8::1").
  std::string text() const;
};

// The IPv4 address `address` (network byte order).
PeerAddress ipv4_peer(std::uint32_t address);

// Reads four decimal numbers separated by "." from the start of `text`
// (whatever follows the fourth is ignored). 0 and the address in network
// byte order (first number first on the wire), or -1 when there are fewer
// than four numbers or one lies outside 0 to 255.
int parse_dotted_quad(const char* text, std::uint32_t* address);

// A host as the command line names it: "name", "name:port", an IPv6
// address bare ("::1") or in brackets ("[::1]", "[::1]:2121"). `host` holds
// the name or address without brackets.
struct HostAndPort {
  std::string host;
  int port;
};

// Splits `text` into the host and the port that follows a ":" (1 to 65535,
// decimal digits only), `default_port` when there is none. A text with more
// than one ":" is a bare IPv6 address, with no port; "[address]" and
// "[address]:port" hold an IPv6 address in brackets. nullopt for anything
// else after the host, an empty host, a host holding other bytes than
// letters, digits, ".", "-" and "_", a bracketed or bare text that is no
// IPv6 address, and a host that begins with a dotted quad but does not end
// with it ("10.0.0.1.5", "10.0.0.1x"): no host is cut short silently.
std::optional<HostAndPort> split_host_port(const std::string& text, int default_port);

// `text` (a host as split_host_port takes it) as the host part of a URL: a
// bare IPv6 address goes into brackets, anything else stays as it is.
std::string url_host(const std::string& text);

// The addresses of `host` in the order to try them: a dotted quad or an
// IPv6 address (brackets allowed) as it is, or else every address, of
// either family, that the name resolves to. 0 on success, -1 when the name
// does not resolve.
int resolve_host(const std::string& host, std::vector<PeerAddress>* addresses);

// A direct TCP connection to `address` and the low 16 bits of `port`,
// close-on-exec and carrying the time limit; -1 on failure.
int open_tcp(const PeerAddress& address, int port);
inline int open_tcp(std::uint32_t address, int port) { return open_tcp(ipv4_peer(address), port); }

// A connection to the first of `addresses` that accepts one on `port`, each
// tried in order. On failure the cause of the first failure is noted
// (report/failure_cause.h), and -1 with error_text "connection failed".
// `reached` (when given) gets the address connected to.
int connect_tcp(const std::vector<PeerAddress>& addresses, int port,
                PeerAddress* reached = nullptr);

// Writes `length` bytes to a connection, continuing after short writes. A
// peer that has closed the connection makes it fail, never ends the process,
// and so does the time limit (unlike write_all of base/file_io.h, which
// waits as long as the descriptor makes it).
// 0 when everything was written, -1 otherwise.
int send_bytes(int fd, const void* data, std::size_t length);

// Formats one line (the format carries its own line end) and writes all of
// it. A text longer than 4095 characters is not sent at all. The number of
// bytes written, or -1.
long send_line(int fd, const char* format, ...) __attribute__((format(printf, 2, 3)));

// Reads one line without consuming anything past its line feed: from a
// socket it looks at what has arrived (MSG_PEEK) and then reads exactly the
// bytes of the line; from anything else one byte per read. Carriage returns are dropped; the line
// feed is not stored; the text is NUL-terminated. A line ends at a line feed or at end of data, and
// `end_of_data` (when given) tells which. The length of the line, or -1 on a
// read error or when the line does not fit in `capacity` - 1 characters.
// With a `deadline`, a line not whole by then fails too (errno ETIMEDOUT).
using NetClock = std::chrono::steady_clock;
int read_line(int fd, char* buffer, std::size_t capacity, bool* end_of_data = nullptr,
              NetClock::time_point deadline = NetClock::time_point::max());
