// One interface for taking a named file from the update repository into a
// local file, whatever the repository is reached by: a local directory, an
// FTP server (directly or through a SOCKS4 relay), a WWW proxy or a web
// server. A failed creation or fetch leaves one fixed text in error_text.
// Each kind lives in a module of its own; the driver's select_source
// (driver/select_source.h) picks one.
#pragma once

#include <memory>
#include <optional>
#include <string>

class TransferCheck;

// What kind of failure a fetch ran into, for a caller that may try again:
// a transient one (a refused or reset connection, a time limit, a transfer
// cut short, a server's "try later" reply) may pass; a lasting one (a
// refusal, a missing file, a verification failure, a local fault) will not.
enum class SourceFailure { transient, lasting };

class RepositorySource {
 public:
  virtual ~RepositorySource() = default;

  // Copies repository file `remote_name` into `local_path` (created or
  // truncated; its directory must exist). With `expected_size` > 0 progress
  // is reported as MSG_PROGRESS. With a `check` every byte received passes
  // through it, and the fetch fails as soon as more bytes arrive than its cap
  // (check->exceeded() then tells so, error_text says "file is larger than
  // allowed"). Bytes written, or -1 with error_text set.
  virtual long long fetch(const std::string& remote_name, const std::string& local_path,
                          long long expected_size, TransferCheck* check = nullptr) = 0;

  // Continues a fetch that was cut: `local_path` holds the first `offset`
  // bytes of the repository file already, and `check` (when given) has
  // taken them. The rest is appended: over FTP after REST, over the web
  // with a Range request. Where the repository cannot continue (a
  // directory, a server that refuses REST or answers a Range request with
  // the whole file) the file is fetched from its start instead, the local
  // file and the check started afresh, and `from_start` tells so. Progress
  // counts 4096-byte blocks from `offset`. The size of the local file
  // afterwards, or -1 with error_text set (the bytes that did arrive stay).
  virtual long long resume(const std::string& remote_name, const std::string& local_path,
                           long long offset, long long expected_size, TransferCheck* check,
                           bool* from_start);

  // The kind of the last failed fetch's failure. Only the network kinds
  // know of transient failures.
  virtual SourceFailure last_failure() const { return SourceFailure::lasting; }

  // Ends the source: closes whatever connection it holds, sending nothing.
  virtual void close() = 0;
};

// A source that continues a cut fetch itself (FTP, the web): a whole fetch
// is a resume from byte 0.
class ResumingSource : public RepositorySource {
 public:
  long long fetch(const std::string& remote_name, const std::string& local_path,
                  long long expected_size, TransferCheck* check = nullptr) final {
    bool from_start;
    return resume(remote_name, local_path, 0, expected_size, check, &from_start);
  }
};

// The fixed text of the last source failure; empty at start, never cleared.
extern char error_text[256];

// Copies `text` (a fixed text of under 32 characters) into error_text.
void set_error_text(const char* text);

// The error text of a fetch that brought more bytes than its check allows.
inline constexpr const char* kTooLargeText = "file is larger than allowed";

// The error text of a host that does not resolve (or is malformed), the same
// for the FTP and the web kinds.
inline constexpr const char* kLookupFailedText = "couldn't lookup host name";

// The repository path and a remote name joined by "/", or nullopt with
// error_text set to `too_long_text` (each kind has its own words) when the
// joined name would not fit the 512-byte repository name limit.
std::optional<std::string> join_repository_name(const std::string& path,
                                                const std::string& remote_name,
                                                const char* too_long_text);
