#include "source/proxy_source.h"

#include <fcntl.h>

#include <cctype>
#include <cstdlib>
#include <cstring>
#include <string_view>

#include "base/unique_fd.h"
#include "files/file_helpers.h"
#include "files/transfer_check.h"
#include "files/transfer_pace.h"
#include "report/failure_cause.h"
#include "source/ftp_source.h"
#include "source/net.h"

namespace {

constexpr std::size_t kHeaderLineSize = 1024;
// Header lines arrive one by one within the idle limit; an endless block
// must not hold the run (and its lock) for ever. Generous for any proxy.
constexpr int kMaxHeaderLines = 200;
constexpr std::size_t kMaxHeaderBytes = 64 * 1024;

// Sends the request: the GET line, the host header and the empty line.
int send_request(int proxy, const std::string& named_host, const std::string& user,
                 const std::string& password, const std::string& remote_path) {
  std::string ftp_host = url_host(named_host);
  std::string path = remote_path.starts_with('/') ? remote_path.substr(1) : remote_path;
  long sent;
  if (user == "anonymous") {
    sent = send_line(proxy, "GET ftp://%s/%s HTTP/1.0\r\n", ftp_host.c_str(), path.c_str());
  } else {
    sent = send_line(proxy, "GET ftp://%s:%s@%s/%s HTTP/1.0\r\n", percent_encode(user).c_str(),
                     percent_encode(password).c_str(), ftp_host.c_str(), path.c_str());
  }
  if (sent < 0 || send_line(proxy, "HOST: %s\r\n", ftp_host.c_str()) < 0 ||
      send_line(proxy, "\r\n") < 0) {
    return -1;
  }
  return 0;
}

// Notes why the header block could not be read: its time ran out, or else
// `other` (when given). -1.
int note_header_failure(NetClock::time_point deadline, const char* other) {
  if (NetClock::now() >= deadline) {
    note_failure_cause("the proxy sent no whole header block within %lld s",
                       static_cast<long long>(whole_reply_limit().count()));
  } else if (other != nullptr) {
    note_failure_cause("%s", other);
  }
  return -1;
}

// Reads the status line and the header lines; 0 when the status is 200.
// End of data ends the headers like an empty line; a block longer than
// kMaxHeaderLines or kMaxHeaderBytes fails.
// However its lines trickle in, the block is whole within the reply limit.
int read_response_head(int proxy) {
  NetClock::time_point deadline = NetClock::now() + whole_reply_limit();
  char line[kHeaderLineSize];
  if (read_line(proxy, line, sizeof line, nullptr, deadline) < 0) {
    note_header_failure(deadline, "the proxy closed the connection or sent no status line");
    return -1;
  }
  // Proxies answer an HTTP/1.0 request with either version; neither sends a
  // chunked body to it, so the body still runs to the end of the connection.
  std::string status_line(line);
  while (!status_line.empty() && (status_line.back() == '\r' || status_line.back() == '\n'))
    status_line.pop_back();
  if ((std::strncmp(line, "HTTP/1.0 ", 9) != 0 && std::strncmp(line, "HTTP/1.1 ", 9) != 0) ||
      std::atoi(line + 9) != 200) {
    note_failure_cause("proxy replied \"%s\"", status_line.c_str());
    return -1;
  }
  std::size_t bytes = 0;
  for (int lines = 1; lines <= kMaxHeaderLines; ++lines) {
    int length = read_line(proxy, line, sizeof line, nullptr, deadline);
    if (length < 0) return note_header_failure(deadline, nullptr);
    if (length == 0) return 0;
    bytes += static_cast<std::size_t>(length) + 1;
    if (bytes > kMaxHeaderBytes) return -1;
  }
  return -1;
}

class ProxySource : public RepositorySource {
 public:
  ProxySource(std::vector<PeerAddress> proxy_addresses, int proxy_port, std::string ftp_host,
              std::string user, std::string password, std::string path)
      : proxy_addresses_(std::move(proxy_addresses)),
        proxy_port_(proxy_port),
        ftp_host_(std::move(ftp_host)),
        user_(std::move(user)),
        password_(std::move(password)),
        path_(std::move(path)) {}

  long long fetch(const std::string& remote_name, const std::string& local_path,
                  long long expected_size, TransferCheck* check) override {
    std::optional<std::string> remote_path =
        join_repository_name(path_, remote_name, "filename is too long");
    if (!remote_path) return -1;
    UniqueFd local(::open(local_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644));
    if (!local) {
      set_error_text("could not create file");
      return -1;
    }
    long long copied = proxy_get(proxy_addresses_, ftp_host_, user_, password_, *remote_path,
                                 local.get(), expected_size, check, proxy_port_);
    local.reset();
    if (copied < 0) {
      set_error_text(check && check->exceeded() ? kTooLargeText : "error retrieving file");
      return -1;
    }
    return copied;
  }

  // Nothing is held open between fetches.
  void close() override {}

 private:
  std::vector<PeerAddress> proxy_addresses_;
  int proxy_port_;
  std::string ftp_host_;
  std::string user_;
  std::string password_;
  std::string path_;
};

}  // namespace

std::unique_ptr<RepositorySource> new_proxy_source(const std::string& proxy_host,
                                                   const std::string& ftp_host,
                                                   const std::string& user,
                                                   const std::string& password,
                                                   const std::string& path) {
  std::optional<HostAndPort> proxy = split_host_port(proxy_host, kProxyPort);
  std::vector<PeerAddress> proxy_addresses;
  if (!proxy || !split_host_port(ftp_host, kFtpPort) ||
      resolve_host(proxy->host, &proxy_addresses) != 0) {
    set_error_text("couldn't look up host name");
    return nullptr;
  }
  return std::make_unique<ProxySource>(std::move(proxy_addresses), proxy->port, ftp_host, user,
                                       password, path);
}

std::string percent_encode(const std::string& text) {
  static const char kHexDigits[] = "0123456789ABCDEF";
  std::string encoded;
  for (unsigned char byte : text) {
    if (std::isalnum(byte) ||
        std::string_view("-._~").find(static_cast<char>(byte)) != std::string_view::npos) {
      encoded += static_cast<char>(byte);
    } else {
      encoded += '%';
      encoded += kHexDigits[byte >> 4];
      encoded += kHexDigits[byte & 0xf];
    }
  }
  return encoded;
}

long long proxy_get(const std::vector<PeerAddress>& proxy_addresses, const std::string& ftp_host,
                    const std::string& user, const std::string& password,
                    const std::string& remote_path, int local_fd, long long expected_size,
                    TransferCheck* check, int proxy_port) {
  UniqueFd proxy(connect_tcp(proxy_addresses, proxy_port));
  if (!proxy) return -1;
  if (send_request(proxy.get(), ftp_host, user, password, remote_path) != 0) return -1;
  if (read_response_head(proxy.get()) != 0) return -1;
  TransferPace pace(kMinimumTransferRate, transfer_rate_window(), network_time_limit());
  long long copied = copy_fd(proxy.get(), local_fd, -1, expected_size, check, &pace);
  if (copied < 0 && pace.too_slow()) note_transfer_too_slow();
  return copied;
}
