#include "source/web_source.h"

#include <curl/curl.h>
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <span>
#include <string_view>
#include <utility>

#include "base/file_io.h"
#include "base/installation_layout.h"
#include "base/unique_fd.h"
#include "files/progress_stream.h"
#include "files/transfer_buffer.h"
#include "files/transfer_check.h"
#include "report/failure_cause.h"
#include "report/report.h"
#include "source/curl_library.h"
#include "source/net.h"

namespace {

constexpr long kRedirectLimit = 5;

// The loaded library; only called once new_web_source has loaded it.
const CurlLibrary& curl() { return *curl_library(); }

struct EasyCleanup {
  void operator()(CURL* handle) const { curl().easy_cleanup(handle); }
};
using EasyHandle = std::unique_ptr<CURL, EasyCleanup>;

struct HeaderListCleanup {
  void operator()(curl_slist* list) const { curl().slist_free_all(list); }
};
using HeaderList = std::unique_ptr<curl_slist, HeaderListCleanup>;

// The index and its signature must be fresh: a cache between here and the
// repository revalidates them (as it would for a reload), so a newly
// published step is seen at once. Archives never change under their name
// and stay cacheable.
constexpr const char* kRevalidateHeader = "Cache-Control: max-age=0";

bool must_revalidate(const std::string& remote_name) {
  return remote_name == kIndexFile || remote_name == kIndexSignatureName;
}

// The CA file that the curl tool would use by the environment, if any.
const char* ca_file_from_environment() {
  for (const char* name : {"CURL_CA_BUNDLE", "SSL_CERT_FILE"}) {
    const char* value = std::getenv(name);
    if (value != nullptr && *value != '\0') return value;
  }
  return nullptr;
}

bool is_success(long status) { return status >= 200 && status <= 299; }

using Clock = std::chrono::steady_clock;

// What one fetch's callbacks work with, and what they found.
struct Delivery {
  CURL* handle;
  int fd;
  long long expected_size;
  TransferCheck* check;
  // Where the body starts in the repository file: a Range request asked
  // for the rest from here, and the local file holds the bytes before it.
  long long offset = 0;
  long long written = 0;
  // Reported per block as copy_fd reports for the other kinds, however
  // libcurl cuts the data it delivers.
  ProgressStream progress{expected_size, offset};
  bool first_piece = true;
  // Pieces of the body (a few KiB each over HTTP/2) gather here and go to
  // the file in large writes.
  std::span<char> gathered_space = transfer_buffer();
  std::size_t gathered = 0;
  bool refused_status = false;
  bool write_failed = false;
  bool over_cap = false;
  // The network time limit, counted from the last byte that moved.
  Clock::duration time_limit;
  Clock::time_point last_progress = Clock::now();
  curl_off_t last_total = 0;
};

// Called by libcurl at least once a second while a transfer runs, while it
// connects, waits for a reply or moves data. A non-zero result ends the
// transfer with CURLE_ABORTED_BY_CALLBACK: the time limit passed without a
// single byte moving (libcurl's own low-speed check averages over several
// seconds and so would let a stall run past the limit).
int watch_progress(void* context, curl_off_t, curl_off_t received, curl_off_t, curl_off_t sent) {
  Delivery& delivery = *static_cast<Delivery*>(context);
  Clock::time_point now = Clock::now();
  if (received + sent != delivery.last_total) {
    delivery.last_total = received + sent;
    delivery.last_progress = now;
  }
  return now - delivery.last_progress >= delivery.time_limit ? 1 : 0;
}

// Writes what has gathered to the file. False when that fails.
bool write_gathered(Delivery& delivery) {
  std::size_t size = std::exchange(delivery.gathered, 0);
  return write_all(delivery.fd, delivery.gathered_space.data(), size) >= 0;
}

// A server that ignores a Range request sends the whole file: what the
// local file held goes, and the file, the check and the progress start
// from its first byte. False when the file cannot be emptied.
bool start_over(Delivery& delivery) {
  delivery.offset = 0;
  delivery.progress = ProgressStream(delivery.expected_size);
  if (delivery.check) *delivery.check = TransferCheck(delivery.check->byte_cap());
  return ::ftruncate(delivery.fd, 0) == 0;
}

// Takes one piece of the body. Returning less than `size` makes libcurl
// end the transfer with CURLE_WRITE_ERROR.
std::size_t take_body(char* data, std::size_t, std::size_t size, void* context) {
  Delivery& delivery = *static_cast<Delivery*>(context);
  // A reply that is not a success carries no repository file: none of it
  // may land in the local file (404 and the like never get here, but a
  // redirect without a target does).
  long status = 0;
  curl().easy_getinfo(delivery.handle, CURLINFO_RESPONSE_CODE, &status);
  if (!is_success(status)) {
    delivery.refused_status = true;
    return 0;
  }
  if (std::exchange(delivery.first_piece, false) && delivery.offset > 0 && status != 206 &&
      !start_over(delivery)) {
    delivery.write_failed = true;
    return 0;
  }
  if (delivery.check && delivery.check->take(data, size) != 0) {
    delivery.over_cap = true;
    return 0;
  }
  if (size > delivery.gathered_space.size() - delivery.gathered && !write_gathered(delivery)) {
    delivery.write_failed = true;
    return 0;
  }
  if (size >= delivery.gathered_space.size()) {
    if (write_all(delivery.fd, data, size) < 0) {
      delivery.write_failed = true;
      return 0;
    }
  } else {
    std::memcpy(delivery.gathered_space.data() + delivery.gathered, data, size);
    delivery.gathered += size;
  }
  delivery.written += static_cast<long long>(size);
  delivery.progress.advance(delivery.written, false);
  return size;
}

long info_long(CURL* handle, CURLINFO what) {
  long value = 0;
  curl().easy_getinfo(handle, what, &value);
  return value;
}

// The fixed text of a transfer that libcurl ended with `code`.
const char* transfer_error_text(CURL* handle, CURLcode code) {
  switch (code) {
    case CURLE_HTTP_RETURNED_ERROR:
      return http_status_text(info_long(handle, CURLINFO_RESPONSE_CODE));
    case CURLE_COULDNT_RESOLVE_HOST:
      return kLookupFailedText;
    case CURLE_COULDNT_RESOLVE_PROXY:
      return "couldn't resolve proxy name";
    case CURLE_COULDNT_CONNECT:
      return "couldn't connect to host";
    case CURLE_OPERATION_TIMEDOUT:
    case CURLE_ABORTED_BY_CALLBACK: {
      curl_off_t connected = 0;
      curl().easy_getinfo(handle, CURLINFO_CONNECT_TIME_T, &connected);
      if (connected == 0) return "couldn't connect to host";
      // Once connected, only the low-speed limit times a transfer out; the
      // progress callback aborts the one that stalls.
      return code == CURLE_OPERATION_TIMEDOUT ? "transfer too slow" : "transfer stalled";
    }
    case CURLE_PEER_FAILED_VERIFICATION:
      return "TLS certificate not trusted";
    case CURLE_SSL_CACERT_BADFILE:
      return "TLS CA file unusable";
    case CURLE_SSL_CONNECT_ERROR:
      return "TLS handshake failed";
    case CURLE_TOO_MANY_REDIRECTS:
      return "too many redirects";
    case CURLE_UNSUPPORTED_PROTOCOL: {
      // A redirect to a scheme that is not allowed here (https to http).
      long status = info_long(handle, CURLINFO_RESPONSE_CODE);
      return status >= 300 && status <= 399 ? "redirect refused" : "transfer failed";
    }
    case CURLE_PARTIAL_FILE:
      return "file cut short";
    default: {
      long proxy_status = info_long(handle, CURLINFO_HTTP_CONNECTCODE);
      if (proxy_status != 0 && !is_success(proxy_status)) return "proxy refused tunnel";
      return "transfer failed";
    }
  }
}

class WebSource : public ResumingSource {
 public:
  WebSource(EasyHandle handle, bool https, const std::string& host, std::string path)
      : handle_(std::move(handle)), https_(https), host_(url_host(host)), path_(std::move(path)) {
    error_detail_[0] = '\0';
  }

  int configure(const std::optional<WebLogin>& login) {
    CURL* handle = handle_.get();
    long limit_ms = static_cast<long>(network_time_limit().count());
    long rate_window = static_cast<long>(transfer_rate_window().count());
    revalidate_.reset(curl().slist_append(nullptr, kRevalidateHeader));
    const char* schemes = https_ ? "https" : "http,https";
    bool failed =
        curl().easy_setopt(handle, CURLOPT_NOSIGNAL, 1L) != CURLE_OK ||
        curl().easy_setopt(handle, CURLOPT_PROTOCOLS_STR, schemes) != CURLE_OK ||
        curl().easy_setopt(handle, CURLOPT_REDIR_PROTOCOLS_STR, schemes) != CURLE_OK ||
        curl().easy_setopt(handle, CURLOPT_FOLLOWLOCATION, 1L) != CURLE_OK ||
        curl().easy_setopt(handle, CURLOPT_MAXREDIRS, kRedirectLimit) != CURLE_OK ||
        curl().easy_setopt(handle, CURLOPT_FAILONERROR, 1L) != CURLE_OK ||
        curl().easy_setopt(handle, CURLOPT_PATH_AS_IS, 1L) != CURLE_OK ||
        curl().easy_setopt(handle, CURLOPT_HTTP_VERSION, CURL_HTTP_VERSION_2TLS) != CURLE_OK ||
        curl().easy_setopt(handle, CURLOPT_SSL_VERIFYPEER, 1L) != CURLE_OK ||
        curl().easy_setopt(handle, CURLOPT_SSL_VERIFYHOST, 2L) != CURLE_OK ||
        curl().easy_setopt(handle, CURLOPT_CONNECTTIMEOUT_MS, limit_ms) != CURLE_OK ||
        curl().easy_setopt(handle, CURLOPT_LOW_SPEED_LIMIT, kMinimumTransferRate) != CURLE_OK ||
        curl().easy_setopt(handle, CURLOPT_LOW_SPEED_TIME, rate_window) != CURLE_OK ||
        curl().easy_setopt(handle, CURLOPT_NOPROGRESS, 0L) != CURLE_OK ||
        curl().easy_setopt(handle, CURLOPT_XFERINFOFUNCTION, watch_progress) != CURLE_OK ||
        curl().easy_setopt(handle, CURLOPT_USERAGENT, "scanner-update") != CURLE_OK ||
        curl().easy_setopt(handle, CURLOPT_ERRORBUFFER, error_detail_) != CURLE_OK ||
        curl().easy_setopt(handle, CURLOPT_WRITEFUNCTION, take_body) != CURLE_OK || !revalidate_;
    if (const char* ca_file = ca_file_from_environment()) {
      failed = failed || curl().easy_setopt(handle, CURLOPT_CAINFO, ca_file) != CURLE_OK ||
               curl().easy_setopt(handle, CURLOPT_PROXY_CAINFO, ca_file) != CURLE_OK;
    }
    if (login) {
      // Sent to the named host only (libcurl drops it when a redirect leads
      // elsewhere), and only over TLS, as the schemes above allow no other.
      failed = failed || curl().easy_setopt(handle, CURLOPT_HTTPAUTH, CURLAUTH_BASIC) != CURLE_OK ||
               curl().easy_setopt(handle, CURLOPT_USERNAME, login->user.c_str()) != CURLE_OK ||
               curl().easy_setopt(handle, CURLOPT_PASSWORD, login->password.c_str()) != CURLE_OK;
    }
    return failed ? -1 : 0;
  }

  // A fetch from byte `offset` of the repository file (0: the whole file).
  long long resume(const std::string& remote_name, const std::string& local_path, long long offset,
                   long long expected_size, TransferCheck* check, bool* from_start) override {
    *from_start = true;
    std::optional<std::string> remote_path =
        join_repository_name(path_, remote_name, "filename too long");
    if (!remote_path) return -1;
    if (!handle_) {  // closed
      set_error_text("transfer failed");
      return -1;
    }
    int mode = offset > 0 ? O_WRONLY | O_APPEND : O_WRONLY | O_CREAT | O_TRUNC;
    UniqueFd local(::open(local_path.c_str(), mode | O_CLOEXEC, 0644));
    if (!local) {
      set_error_text("couldn't create file");
      return -1;
    }
    CURL* handle = handle_.get();
    Delivery delivery{.handle = handle,
                      .fd = local.get(),
                      .expected_size = expected_size,
                      .check = check,
                      .offset = offset,
                      .time_limit = network_time_limit()};
    std::string url = web_url(https_, host_, *remote_path);
    // A plain range, not libcurl's resume: a server that answers with the
    // whole file (200) is read from the start rather than refused.
    std::string range = std::to_string(offset) + "-";
    error_detail_[0] = '\0';
    CURLcode code = curl().easy_setopt(handle, CURLOPT_URL, url.c_str());
    if (code == CURLE_OK) {
      code = curl().easy_setopt(handle, CURLOPT_RANGE, offset > 0 ? range.c_str() : nullptr);
    }
    if (code == CURLE_OK) code = curl().easy_setopt(handle, CURLOPT_WRITEDATA, &delivery);
    if (code == CURLE_OK) code = curl().easy_setopt(handle, CURLOPT_XFERINFODATA, &delivery);
    curl_slist* headers = must_revalidate(remote_name) ? revalidate_.get() : nullptr;
    if (code == CURLE_OK) code = curl().easy_setopt(handle, CURLOPT_HTTPHEADER, headers);
    if (code == CURLE_OK) code = curl().easy_perform(handle);
    curl().easy_setopt(handle, CURLOPT_WRITEDATA, nullptr);
    curl().easy_setopt(handle, CURLOPT_XFERINFODATA, nullptr);
    curl().easy_setopt(handle, CURLOPT_RANGE, nullptr);
    *from_start = delivery.offset == 0;
    if (!write_gathered(delivery) && code == CURLE_OK) delivery.write_failed = true;
    if (::close(local.release()) != 0 && code == CURLE_OK) delivery.write_failed = true;
    // A body over the cap ends where the last whole block within it ended.
    if (!delivery.over_cap) delivery.progress.advance(delivery.written, true);

    const char* failure = failure_text(code, delivery);
    failure_ = failure_kind(code, delivery);
    if (failure != nullptr) {
      // Past the cap it is the updater that stopped the transfer: libcurl's
      // words for that ("Failure writing output") would mislead.
      if (!delivery.over_cap) note_transfer_cause(url);
      set_error_text(failure);
      return -1;
    }
    return delivery.offset + delivery.written;
  }

  SourceFailure last_failure() const override { return failure_; }

  // The connection (if libcurl kept one) goes with the handle.
  void close() override { handle_.reset(); }

 private:
  // Transient: no connection, a time limit, a cut or failed exchange, and
  // the replies that ask to come back later (408, 429, 5xx). Anything the
  // server refused otherwise, or that failed here, is lasting.
  SourceFailure failure_kind(CURLcode code, const Delivery& delivery) {
    if (delivery.over_cap || delivery.write_failed) return SourceFailure::lasting;
    long status = info_long(handle_.get(), CURLINFO_RESPONSE_CODE);
    bool refused = delivery.refused_status || code == CURLE_HTTP_RETURNED_ERROR ||
                   (code == CURLE_OK && !is_success(status));
    if (refused) {
      bool later = status == 408 || status == 429 || (status >= 500 && status <= 599);
      return later ? SourceFailure::transient : SourceFailure::lasting;
    }
    switch (code) {
      case CURLE_COULDNT_CONNECT:
      case CURLE_OPERATION_TIMEDOUT:
      case CURLE_ABORTED_BY_CALLBACK:
      case CURLE_PARTIAL_FILE:
      case CURLE_RECV_ERROR:
      case CURLE_SEND_ERROR:
      case CURLE_GOT_NOTHING:
      case CURLE_HTTP2:
      case CURLE_HTTP2_STREAM:
        return SourceFailure::transient;
      case CURLE_OK:  // a body shorter than its length
        return SourceFailure::transient;
      default:
        return SourceFailure::lasting;
    }
  }

  // Notes why the transfer of `url` failed, for the cause line under the
  // run's error: libcurl's own words, else the status the server replied.
  void note_transfer_cause(const std::string& url) {
    long status = info_long(handle_.get(), CURLINFO_RESPONSE_CODE);
    if (error_detail_[0] != '\0') {
      note_failure_cause("%s: %s", url.c_str(), error_detail_);
    } else if (status != 0 && !is_success(status)) {
      note_failure_cause("%s: the server replied with status %ld", url.c_str(), status);
    }
  }

  // nullptr when the fetch brought the whole file, else its fixed text.
  const char* failure_text(CURLcode code, const Delivery& delivery) {
    CURL* handle = handle_.get();
    if (delivery.over_cap) return kTooLargeText;
    if (delivery.write_failed) return "couldn't write file";
    if (delivery.refused_status) {
      return http_status_text(info_long(handle, CURLINFO_RESPONSE_CODE));
    }
    if (code != CURLE_OK) return transfer_error_text(handle, code);
    long status = info_long(handle, CURLINFO_RESPONSE_CODE);
    if (!is_success(status)) return http_status_text(status);
    // libcurl ends a body that stops short of its length with
    // CURLE_PARTIAL_FILE; this catches whatever else could differ.
    curl_off_t length = -1;
    curl().easy_getinfo(handle, CURLINFO_CONTENT_LENGTH_DOWNLOAD_T, &length);
    if (length >= 0 && length != delivery.written) return "file cut short";
    return nullptr;
  }

  EasyHandle handle_;
  HeaderList revalidate_;  // kRevalidateHeader, for the index and its signature
  bool https_;
  std::string host_;
  std::string path_;
  char error_detail_[CURL_ERROR_SIZE];
  SourceFailure failure_ = SourceFailure::lasting;
};

}  // namespace

std::unique_ptr<RepositorySource> new_web_source(bool https, const std::string& host,
                                                 const std::optional<WebLogin>& login,
                                                 const std::string& path) {
  if (!split_host_port(host, https ? 443 : 80)) {
    set_error_text(kLookupFailedText);
    return nullptr;
  }
  if (login && !https) {
    set_error_text("login needs https");
    return nullptr;
  }
  EasyHandle handle(curl_library() ? curl().easy_init() : nullptr);
  if (!handle) {
    set_error_text("couldn't start web transfer");
    return nullptr;
  }
  auto source = std::make_unique<WebSource>(std::move(handle), https, host, path);
  if (source->configure(login) != 0) {
    set_error_text("couldn't start web transfer");
    return nullptr;
  }
  return source;
}

std::string web_url(bool https, const std::string& host, const std::string& remote_path) {
  static const char kHexDigits[] = "0123456789ABCDEF";
  constexpr std::string_view kKept = "/-._~!$&'()*+,;=:@";
  std::string url = (https ? "https://" : "http://") + host + "/";
  std::string_view path = remote_path;
  if (path.starts_with('/')) path.remove_prefix(1);
  for (unsigned char byte : path) {
    bool letter_or_digit = (byte >= 'a' && byte <= 'z') || (byte >= 'A' && byte <= 'Z') ||
                           (byte >= '0' && byte <= '9');
    if (letter_or_digit || kKept.find(static_cast<char>(byte)) != std::string_view::npos) {
      url += static_cast<char>(byte);
    } else {
      url += '%';
      url += kHexDigits[byte >> 4];
      url += kHexDigits[byte & 0xf];
    }
  }
  return url;
}

const char* http_status_text(long status) {
  if (status == 404 || status == 410) return "file not found";
  if (status == 401 || status == 403) return "access denied";
  if (status == 407) return "proxy login required";
  if (status >= 400 && status <= 499) return "request refused";
  if (status >= 500 && status <= 599) return "server error";
  return "unexpected reply";
}
