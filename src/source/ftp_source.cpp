#include "source/ftp_source.h"

#include <fcntl.h>
#include <unistd.h>

#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "base/unique_fd.h"
#include "base/whole_number.h"
#include "files/file_helpers.h"
#include "files/transfer_check.h"
#include "files/transfer_pace.h"
#include "report/failure_cause.h"
#include "source/net.h"

namespace {

// The last reply line read from an FTP server, for the cause of a failure.
std::string last_reply;

// Notes the server's last reply as the cause of a failure, any occurrence of
// `password` in it blanked; -1.
int note_reply(const std::string& password = "") {
  std::string line = last_reply;
  if (!password.empty()) {
    // The search goes on after the blanks just written: a password made of
    // "*" would otherwise be found in them again and again.
    const std::string blank = "*****";
    for (std::size_t at = line.find(password); at != std::string::npos;
         at = line.find(password, at + blank.size())) {
      line.replace(at, password.size(), blank);
    }
  }
  if (line.empty()) {
    note_failure_cause("the FTP server closed the connection or sent no reply");
  } else {
    note_failure_cause("FTP server replied \"%s\"", line.c_str());
  }
  return -1;
}

constexpr std::size_t kReplyLineSize = 256;
constexpr std::size_t kPasvReplyLineSize = 512;
// A reply may run over several lines, each arriving within the idle limit;
// an endless one must not hold the run (and its lock) for ever. Far more
// than any real server's welcome or help text.
constexpr int kMaxReplyLines = 2000;
constexpr std::size_t kMaxReplyBytes = 256 * 1024;

// Sends one command line and reads the reply to it; -1 when either fails.
int ask(int control, const std::string& command, char* reply_line = nullptr,
        std::size_t capacity = 0) {
  if (send_line(control, "%s\r\n", command.c_str()) < 0) return -1;
  return read_reply(control, reply_line, capacity);
}

// Asks the server to start the next retrieval at `offset`. The offset
// when it agrees; 0 when it refuses, after emptying the local file and
// starting the check afresh, as the whole file comes then; -1 when the
// connection failed.
long long continue_at(int control, int local_fd, long long offset, TransferCheck* check) {
  int code = ask(control, "REST " + std::to_string(offset));
  if (code == 350) return offset;
  if (code < 0) return -1;
  if (::ftruncate(local_fd, 0) != 0) return -1;
  if (check) *check = TransferCheck(check->byte_cap());
  return 0;
}

class FtpSource : public ResumingSource {
 public:
  FtpSource(FtpServer server, std::string user, std::string password, std::string path)
      : server_(std::move(server)),
        user_(std::move(user)),
        password_(std::move(password)),
        path_(std::move(path)) {}

  SourceFailure last_failure() const override { return failure_; }

  void close() override { control_connection_.reset(); }

  // A fetch from byte `offset` of the repository file (0: the whole file).
  long long resume(const std::string& remote_name, const std::string& local_path, long long offset,
                   long long expected_size, TransferCheck* check, bool* from_start) override {
    std::optional<std::string> remote_path =
        join_repository_name(path_, remote_name, "filename too long");
    if (!remote_path) return -1;
    failure_ = SourceFailure::lasting;
    last_reply.clear();
    if (!control_connection_) {
      PeerAddress reached;
      int control = ftp_login(server_, user_, password_, &reached);
      if (control < 0) return fail_by_reply();
      control_connection_.reset(control);
      // Data connections go where the control connection went.
      session_ = server_;
      session_.addresses = {reached};
    }
    int mode = offset > 0 ? O_WRONLY | O_APPEND : O_WRONLY | O_CREAT | O_TRUNC;
    UniqueFd local(::open(local_path.c_str(), mode | O_CLOEXEC, 0644));
    if (!local) {
      note_path_failure(local_path);
      set_error_text("couldn't create file");
      return -1;
    }
    long long continued_from = 0;
    long long copied = ftp_retrieve(control_connection_.get(), session_, *remote_path, local.get(),
                                    expected_size, check, offset, &continued_from);
    local.reset();
    *from_start = continued_from == 0;
    if (copied < 0) {
      // The connection's state is unknown now: the next fetch logs in anew.
      control_connection_.reset();
      bool too_large = check && check->exceeded();
      set_error_text(too_large ? kTooLargeText : "error retrieving file");
      return too_large ? -1 : fail_by_reply();
    }
    return continued_from + copied;
  }

 private:
  FtpServer server_;
  FtpServer session_;  // the server at the address of the open control connection
  std::string user_;
  std::string password_;
  std::string path_;
  UniqueFd control_connection_;
  SourceFailure failure_ = SourceFailure::lasting;

  // A failure on the way to the server or in a transfer: lasting when the
  // server refused with a permanent (5xx) reply, transient otherwise (no
  // connection, no reply, a cut transfer, a "try later" 4xx reply). -1.
  long long fail_by_reply() {
    failure_ = last_reply.starts_with('5') ? SourceFailure::lasting : SourceFailure::transient;
    return -1;
  }
};

}  // namespace

std::unique_ptr<RepositorySource> new_ftp_source(const std::string& host, const std::string& user,
                                                 const std::string& password,
                                                 const std::string& path,
                                                 const std::optional<SocksRelay>& relay) {
  std::optional<HostAndPort> named = split_host_port(host, kFtpPort);
  FtpServer server;
  if (!named || resolve_host(named->host, &server.addresses) != 0) {
    set_error_text(kLookupFailedText);
    return nullptr;
  }
  server.port = named->port;
  server.relay = relay;
  if (relay) {
    std::erase_if(server.addresses, [](const PeerAddress& address) { return address.is_ipv6(); });
    if (server.addresses.empty()) {
      set_error_text(kSocksIpv6Text);
      return nullptr;
    }
  }
  return std::make_unique<FtpSource>(std::move(server), user, password, path);
}

std::unique_ptr<RepositorySource> new_socks_ftp_source(
    const std::string& socks_host, int socks_port, const std::string& socks_user,
    const std::string& host, const std::string& user, const std::string& password,
    const std::string& path) {
  std::optional<SocksRelay> relay = resolve_socks_relay(socks_host, socks_port, socks_user);
  if (!relay) return nullptr;
  return new_ftp_source(host, user, password, path, relay);
}

int connect_to_server(const FtpServer& server, int port, PeerAddress* reached) {
  if (!server.relay) return connect_tcp(server.addresses, port, reached);
  for (const PeerAddress& address : server.addresses) {
    int fd = relay_connect(*server.relay, address, port);
    if (fd >= 0) {
      if (reached != nullptr) *reached = address;
      return fd;
    }
  }
  return -1;
}

int read_reply(int fd, char* buffer, std::size_t capacity) {
  char own_buffer[kReplyLineSize];
  if (buffer == nullptr) {
    buffer = own_buffer;
    capacity = sizeof own_buffer;
  }
  bool multi_line = false;
  last_reply.clear();
  std::size_t bytes = 0;
  // However the lines trickle in, the reply is whole by then or fails.
  NetClock::time_point deadline = NetClock::now() + whole_reply_limit();
  for (int lines = 1;; ++lines) {
    bool end_of_data;
    int length = read_line(fd, buffer, capacity, &end_of_data, deadline);
    if (length < 0) {
      if (NetClock::now() >= deadline) {
        note_failure_cause("the FTP server sent no whole reply within %lld s",
                           static_cast<long long>(whole_reply_limit().count()));
      }
      return -1;
    }
    last_reply = buffer;
    while (!last_reply.empty() && (last_reply.back() == '\r' || last_reply.back() == '\n'))
      last_reply.pop_back();
    bytes += static_cast<std::size_t>(length) + 1;
    if (lines > kMaxReplyLines || bytes > kMaxReplyBytes) return -1;
    // Text lines of a multi-line reply are skipped; a line that begins with
    // a digit ends the reply unless its number is followed by "-".
    if (!multi_line || (buffer[0] >= '0' && buffer[0] <= '9')) {
      char* after;
      long code = std::strtol(buffer, &after, 10);
      if (after == buffer || code < 0 || code > INT_MAX) return -1;
      if (*after != '-') return static_cast<int>(code);
      multi_line = true;
    }
    if (end_of_data) return -1;
  }
}

int parse_pasv_port(const char* line) {
  const char* open = std::strchr(line, '(');
  if (open == nullptr) return -1;
  const char* close = std::strchr(open, ')');
  if (close == nullptr) return -1;
  // Six numbers of 0 to 255 between the parentheses, nothing else.
  std::string_view inside(open + 1, static_cast<std::size_t>(close - open - 1));
  long long number[6];
  for (long long& value : number) {
    std::size_t comma = &value == &number[5] ? inside.size() : inside.find(',');
    if (comma == std::string_view::npos) return -1;
    std::optional<long long> parsed = parse_whole_number(inside.substr(0, comma), 0, 255);
    if (!parsed) return -1;
    value = *parsed;
    inside.remove_prefix(&value == &number[5] ? comma : comma + 1);
  }
  return static_cast<int>((number[4] << 8) | number[5]);
}

int parse_epsv_port(const char* line) {
  const char* open = std::strchr(line, '(');
  if (open == nullptr) return -1;
  char delimiter = open[1];
  if (delimiter < 33 || delimiter > 126 || (delimiter >= '0' && delimiter <= '9')) return -1;
  if (open[2] != delimiter || open[3] != delimiter) return -1;
  const char* digits = open + 4;
  int port = 0;
  int count = 0;
  for (; *digits >= '0' && *digits <= '9' && count < 5; ++digits, ++count) {
    port = port * 10 + (*digits - '0');
  }
  if (count == 0 || digits[0] != delimiter || digits[1] != ')') return -1;
  if (port < 1 || port > 65535) return -1;
  return port;
}

namespace {

// Asks for a passive data port: EPSV over IPv6, PASV (as ever) over IPv4.
// The port, or -1 with the reply noted.
int passive_port(int control, const PeerAddress& peer) {
  char reply[kPasvReplyLineSize];
  bool extended = peer.is_ipv6();
  int expected = extended ? 229 : 227;
  if (ask(control, extended ? "EPSV" : "PASV", reply, sizeof reply) != expected) {
    return note_reply();
  }
  int port = extended ? parse_epsv_port(reply) : parse_pasv_port(reply);
  if (port < 0) return note_reply();
  return port;
}

}  // namespace

int ftp_login(const FtpServer& server, const std::string& user, const std::string& password,
              PeerAddress* reached) {
  UniqueFd control(connect_to_server(server, server.port, reached));
  if (!control) return -1;
  if (read_reply(control.get()) != 220) {
    note_reply();
    set_error_text("error talking to ftp server");
    return -1;
  }
  int code = ask(control.get(), "USER " + user);
  if (code == 331) code = ask(control.get(), "PASS " + password);
  if (code != 230) {
    note_reply(password);
    set_error_text("error logging in to ftp server");
    return -1;
  }
  if (ask(control.get(), "TYPE I") != 200) {
    note_reply();
    set_error_text("error talking to ftp server");
    return -1;
  }
  return control.release();
}

long long ftp_retrieve(int control, const FtpServer& server, const std::string& remote_path,
                       int local_fd, long long expected_size, TransferCheck* check,
                       long long offset, long long* continued_from) {
  if (server.addresses.empty()) return -1;
  int port = passive_port(control, server.addresses.front());
  if (port < 0) return -1;
  // The server's own address, whatever host the reply names: a reply cannot
  // send the updater to another machine.
  UniqueFd data(connect_to_server(server, port));
  if (!data) return -1;
  long long start = offset > 0 ? continue_at(control, local_fd, offset, check) : 0;
  if (start < 0) return -1;
  if (continued_from) *continued_from = start;
  int code = ask(control, "RETR " + remote_path);
  if (code != 125 && code != 150) return note_reply();
  TransferPace pace(kMinimumTransferRate, transfer_rate_window(), network_time_limit());
  long long copied = copy_fd(data.get(), local_fd, -1, expected_size, check, &pace, start);
  data.reset();
  if (copied < 0) {
    if (pace.too_slow()) note_transfer_too_slow();
    return -1;
  }
  if (read_reply(control) != 226) return note_reply();
  return copied;
}
