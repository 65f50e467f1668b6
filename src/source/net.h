// The small network layer beneath the FTP, relay and proxy sources: IPv4
// name resolution, direct TCP connections and line I/O on them. A SOCKS
// relay is the business of the FTP source that uses one (socks_relay.h).
//
// No wait lasts forever: every connect, read and write on a connection made
// here gives up after the network time limit (120 s) passes without
// progress, and then fails as any failed call does. A transfer that keeps
// delivering bytes never runs into the limit. Nothing here sets error_text
// except connect_tcp.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>

// The longest wait without progress on a connection opened after the call.
// The updater always uses the default; tests shorten it.
void set_network_time_limit(std::chrono::milliseconds limit);
std::chrono::milliseconds network_time_limit();

// Reads four decimal numbers separated by "." from the start of `text`
// (whatever follows the fourth is ignored). 0 and the address in network
// byte order (first number first on the wire), or -1 when there are fewer
// than four numbers or one lies outside 0 to 255.
int parse_dotted_quad(const char* text, std::uint32_t* address);

// A host as the command line names it: "name" or "name:port".
struct HostAndPort {
  std::string host;
  int port;
};

// Splits `text` into the host and the port that follows a ":" (1 to 65535,
// decimal digits only), `default_port` when there is none. nullopt for
// anything else after the host, an empty host, a host holding other bytes
// than letters, digits, ".", "-" and "_", and a host that begins with a
// dotted quad but does not end with it ("10.0.0.1.5", "10.0.0.1x"): no host
// is cut short silently.
std::optional<HostAndPort> split_host_port(const std::string& text, int default_port);

// A dotted quad as it is, or else the first IPv4 address the name resolves
// to, in network byte order. 0 on success, -1 when the name does not resolve.
int resolve_host(const std::string& host, std::uint32_t* address);

// A direct TCP connection to `address` (network byte order) and the low 16
// bits of `port`, close-on-exec and carrying the time limit; -1 on failure.
int open_tcp(std::uint32_t address, int port);

// Like open_tcp, with the cause of a failure noted (report/failure_cause.h)
// and -1 with error_text "connection failed".
int connect_tcp(std::uint32_t address, int port);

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
int read_line(int fd, char* buffer, std::size_t capacity, bool* end_of_data = nullptr);
