/*
 * Turns the text of an updater failure into advice by matching the fixed beginnings and endings of
 * its messages. absolute_cause rewrites the paths at the head of a cause; failure_hint then tests
 * the error against one kind after another, with port_out_of_range for an unreachable repository
 * and pruning_hint for a lack of space. No state is kept between calls, and text that matches
 * nothing yields the unchanged cause or no hint.
 */
#include "cause_lines.h"

#include <pwd.h>
#include <sys/stat.h>

#include <algorithm>
#include <cctype>
#include <cstring>

#include "installation/retention.h"
#include "view_command.h"
#include "viewer_text.h"

namespace {

// These must equal the updater's wording byte for byte, or the hint is silently lost. Those ending
// in a blank are beginnings with more to follow; kNoRevisionError is compared whole.
constexpr const char* kLockError = "Could not open lock file ";
constexpr const char* kNoRevisionError = "Could not discover current revision";
constexpr const char* kNoSpaceError = "Not enough free space to extract ";
constexpr const char* kUnreachableErrors[] = {"Could not reach update repository: ",
                                              "Could not retrieve the update database: "};

bool starts_with(const std::string& text, const std::string& prefix) {
  return text.compare(0, prefix.size(), prefix) == 0;
}

bool ends_with(const std::string& text, const std::string& suffix) {
  return text.size() >= suffix.size() &&
         text.compare(text.size() - suffix.size(), suffix.size(), suffix) == 0;
}

// A word the updater would take as a path relative to its directory.
bool relative_path(const std::string& word) {
  // The blank test keeps sentences and command lines from passing as paths: "./add_db 1.1-1.vdb
  // vulndata" is refused.
  return !word.empty() && word[0] != '/' && word.find_first_of(" \t") == std::string::npos &&
         word.find("://") == std::string::npos;
}

std::string absolute(const std::string& path, const std::string& installation) {
  std::string rest = starts_with(path, "./") ? path.substr(2) : path;
  return (installation == "/" ? "" : installation) + "/" + rest;
}

// The owner of `path` by name (its number when it has none), or "".
std::string owner_of(const std::string& path) {
  struct stat info;
  if (::stat(path.c_str(), &info) != 0) return std::string();
  if (const passwd* entry = ::getpwuid(info.st_uid)) return entry->pw_name;
  return "user " + std::to_string(info.st_uid);
}

// The port of a "host:port" or "[address]:port" word, when it has one.
std::optional<std::string> port_of(const std::string& word) {
  std::size_t colon = word.rfind(':');
  if (colon == std::string::npos) return std::nullopt;
  bool bracketed = word[0] == '[' && colon > 0 && word[colon - 1] == ']';
  // Several colons without brackets are a bare IPv6 address: in "::1" the first colon is at 0 and
  // the last at 1, so no port is read from it.
  if (!bracketed && word.find(':') != colon) return std::nullopt;
  return word.substr(colon + 1);
}

bool in_port_range(const std::string& digits) {
  if (digits.empty() ||
      !std::all_of(digits.begin(), digits.end(), [](char c) { return c >= '0' && c <= '9'; })) {
    return true;  // not a number: the updater's own message says what is wrong
  }
  std::size_t first = digits.find_first_not_of('0');
  if (first == std::string::npos) return false;  // 0
  // The length is tested before std::stoi, which throws on a number too large for an int. Leading
  // zeros do not count: "00080" leaves two digits and passes as 80, while "123456" fails on its
  // six digits alone.
  return digits.size() - first <= 5 && std::stoi(digits.substr(first)) <= 65535;
}

// What --prune would free under the run's retention policy (the default
// one when it keeps every backup or was not given); nothing when the plan
// is refused or frees nothing.
std::optional<std::string> pruning_hint(const FailureContext& context) {
  unsigned keep = context.keep_backups && *context.keep_backups > 0
                      ? static_cast<unsigned>(*context.keep_backups)
                      : kDefaultKeptSteps;
  std::optional<long long> bytes = prunable_bytes(context.installation, keep);
  if (!bytes || *bytes <= 0) return std::nullopt;
  return std::string(kViewerName) + " --prune --keep-backups " + std::to_string(keep) +
         " would free " + std::to_string(*bytes) + " bytes (the backups of the last " +
         std::to_string(keep) + " steps stay)";
}

}  // namespace

std::string absolute_cause(const std::string& cause, const std::string& installation) {
  std::size_t colon = cause.find(": ");
  if (colon == std::string::npos) return cause;
  std::string head = cause.substr(0, colon);
  std::string rest = cause.substr(colon);
  static const std::string copying = "copying ";
  std::size_t to = head.find(" to ");
  if (starts_with(head, copying) && to != std::string::npos) {
    // In "copying repo/u.zip to tmp/u.zip" the " to " is found at 18, so 18 - 8 = 10 characters
    // are the first path and the second starts at 22. Each is judged by itself, as one may be
    // absolute and the other not.
    std::string from = head.substr(copying.size(), to - copying.size());
    std::string into = head.substr(to + 4);
    if (relative_path(from)) from = absolute(from, installation);
    if (relative_path(into)) into = absolute(into, installation);
    return copying + from + " to " + into + rest;
  }
  return relative_path(head) ? absolute(head, installation) + rest : cause;
}

std::optional<PortOutOfRange> port_out_of_range(const std::vector<std::string>& arguments) {
  std::vector<std::size_t> positional = positional_words(arguments);
  if (positional.empty()) return std::nullopt;
  const std::string& kind = arguments[positional[0]];
  // The words that name a host (and the SOCKS port word), by their place.
  std::vector<std::size_t> hosts;
  // Places count from the repository kind at 0. A kind not named here, such as "file", has no host
  // word and so no port to judge.
  if (kind == "ftp" || kind == "http" || kind == "https") hosts = {1};
  if (kind == "ftp-wwwproxy") hosts = {1, 2};
  if (kind == "ftp-socks") hosts = {1, 3};
  for (std::size_t place : hosts) {
    if (place >= positional.size()) continue;
    const std::string& word = arguments[positional[place]];
    std::optional<std::string> port = port_of(word);
    if (port && !in_port_range(*port)) return PortOutOfRange{*port, word};
  }
  if (kind == "ftp-socks" && positional.size() > 2) {
    const std::string& word = arguments[positional[2]];
    // The SOCKS port is a word of its own; returning it as both port and word makes failure_hint
    // leave out the "in" part.
    if (!in_port_range(word)) return PortOutOfRange{word, word};
  }
  return std::nullopt;
}

std::string shell_word(const std::string& text) {
  bool plain = !text.empty() && std::all_of(text.begin(), text.end(), [](char c) {
    return std::isalnum(static_cast<unsigned char>(c)) || std::strchr("/._-+,:@%", c);
  });
  if (plain) return text;
  std::string quoted = "'";
  // Nothing can be escaped inside single quotes, so a quote closes them, adds an escaped one and
  // opens them again: it's becomes 'it'\''s'.
  for (char c : text) quoted += c == '\'' ? std::string("'\\''") : std::string(1, c);
  return quoted + "'";
}

std::optional<std::string> failure_hint(const std::string& error, const std::string& cause,
                                        const FailureContext& context) {
  // Other lock failures, such as a read-only file system, get no hint, since changing the user
  // would not cure them.
  if (starts_with(error, kLockError) &&
      (ends_with(error, ": Permission denied") || ends_with(error, ": Operation not permitted"))) {
    std::string owner = owner_of(context.installation);
    return "run it as root or as the installation's owner" +
           (owner.empty() ? std::string() : ", " + owner) + " (the owner of " +
           context.installation + ")";
  }
  if (error == kNoRevisionError &&
      (ends_with(cause, ": No such file or directory") ||
       ends_with(cause, ": its first line does not hold one revision alone"))) {
    return "give the installed revision with: echo REVISION > " +
           shell_word(absolute("current.rev", context.installation));
  }
  if (starts_with(error, kNoSpaceError)) return pruning_hint(context);
  for (const char* unreachable : kUnreachableErrors) {
    if (!starts_with(error, unreachable)) continue;
    // Of the reasons for an unreachable repository, only a port outside the range can be told from
    // the arguments; without one there is no hint.
    if (std::optional<PortOutOfRange> bad = port_out_of_range(context.updater_arguments)) {
      return "port " + bad->port + (bad->word == bad->port ? "" : " in " + bad->word) +
             " is out of range: a port is a number from 1 to 65535";
    }
  }
  return std::nullopt;
}
