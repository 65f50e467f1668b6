#include "installation/hold.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "base/file_io.h"
#include "base/installation_layout.h"
#include "base/unique_fd.h"
#include "installation/operation_output.h"
#include "report/report.h"
#include "revision/index_expiry.h"
#include "update/install_lock.h"
#include "update/revision_walk.h"

namespace {

constexpr const char* kHeading = "scanner-update hold 1";
constexpr std::size_t kHoldLimit = 64 * 1024;

// A value that fits one line of the file: no line break, no control byte.
std::string one_line(const std::string& text) {
  std::string line;
  for (char c : text) line += static_cast<unsigned char>(c) < 0x20 ? ' ' : c;
  return line;
}

// The next line of `text` from `at` (without its "\n"), or nullopt at an
// end without "\n".
std::optional<std::string> next_line(const std::string& text, std::size_t& at) {
  std::size_t end = text.find('\n', at);
  if (end == std::string::npos) return std::nullopt;
  std::string line = text.substr(at, end - at);
  at = end + 1;
  return line;
}

// The value of the line "<key> <value>", or nullopt for another line.
std::optional<std::string> value_of(const std::optional<std::string>& line, const char* key) {
  const std::string prefix = std::string(key) + " ";
  if (!line || !line->starts_with(prefix)) return std::nullopt;
  return line->substr(prefix.size());
}

}  // namespace

std::string format_hold(const Hold& hold) {
  return std::string(kHeading) + "\nrevision " + one_line(hold.revision) + "\nsince " +
         std::to_string(hold.since) + "\nreason " + one_line(hold.reason) + "\nend\n";
}

std::optional<Hold> parse_hold(const std::string& text) {
  std::size_t at = 0;
  if (next_line(text, at) != std::optional<std::string>(kHeading)) return std::nullopt;
  Hold hold;
  std::optional<std::string> revision = value_of(next_line(text, at), "revision");
  std::optional<std::string> since = value_of(next_line(text, at), "since");
  std::optional<std::string> reason = value_of(next_line(text, at), "reason");
  if (!revision || revision->empty() || !since || !reason) return std::nullopt;
  if (since->empty() || since->size() > 18 ||
      since->find_first_not_of("0123456789") != std::string::npos)
    return std::nullopt;
  if (next_line(text, at) != std::optional<std::string>("end") || at != text.size())
    return std::nullopt;
  hold.revision = *revision;
  hold.since = std::stoll(*since);
  hold.reason = *reason;
  return hold;
}

int read_hold(const std::string& directory, Hold& hold) {
  const std::string path = directory + "/" + kHoldFile;
  struct stat info;
  if (::lstat(path.c_str(), &info) != 0 && errno == ENOENT) return 0;
  std::string text;
  if (read_whole_file(path, kHoldLimit, text, O_NOFOLLOW) != 0) return -1;
  std::optional<Hold> parsed = parse_hold(text);
  if (!parsed) {
    errno = EINVAL;
    return -1;
  }
  hold = std::move(*parsed);
  return 1;
}

HeldRevision held_revision(const Hold& hold) { return {hold.revision, describe_hold(hold)}; }

std::string describe_hold(const Hold& hold) {
  return "held at " + hold.revision + " since " +
         format_utc_time(static_cast<std::time_t>(hold.since)) + ": " + hold.reason;
}

int write_hold(const Hold& hold) {
  return replace_file(kHoldFile, format_hold(hold), TemporaryKind::replacement);
}

int hold_installation(const std::optional<std::string>& revision, const std::string& reason,
                      std::time_t now) {
  UniqueFd lock = acquire_install_lock();
  if (!lock) return 1;
  Hold hold;
  if (revision) {
    hold.revision = *revision;
  } else {
    std::optional<std::string> installed = installed_revision();
    if (!installed) return 1;
    hold.revision = *installed;
  }
  if (hold.revision.empty() || hold.revision.find_first_of(" \t\n") != std::string::npos) {
    report(MSG_ERROR, "Not a revision: %s", hold.revision.c_str());
    return 1;
  }
  hold.since = now;
  hold.reason = reason;
  if (write_hold(hold) != 0) {
    report(MSG_ERROR, "Could not write %s: %s", kHoldFile, std::strerror(errno));
    return 1;
  }
  write_operation_line("The installation is " + describe_hold(hold));
  return 0;
}

int release_installation() {
  UniqueFd lock = acquire_install_lock();
  if (!lock) return 1;
  Hold hold;
  int found = read_hold(".", hold);
  if (found == 0) {
    write_operation_line("The installation is not held");
    return 0;
  }
  if (::unlink(kHoldFile) != 0) {
    report(MSG_ERROR, "Could not remove %s: %s", kHoldFile, std::strerror(errno));
    return 1;
  }
  sync_directory(".");
  write_operation_line(found == 1 ? "Released the hold at " + hold.revision
                                  : std::string("Removed an unreadable hold"));
  return 0;
}
