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

  // Ends the source: closes whatever connection it holds, sending nothing.
  virtual void close() = 0;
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

// The repository path and a remote name joined by "/", or nullopt when the
// joined name would not fit the 512-byte repository name limit.
std::optional<std::string> join_repository_name(const std::string& path,
                                                const std::string& remote_name);
