/*
 * Keeps one text file that pins an installation to a revision. format_hold and parse_hold are the
 * two directions of its format, and parse_hold accepts nothing but a whole file with its items in
 * fixed order, so a cut or foreign file reads as an error rather than as no hold.
 * hold_installation and release_installation take the installation lock themselves, while
 * write_hold and remove_hold leave that to the caller. A hold with steps is a quarantine, and
 * held_revision passes on a way to lift it for such a hold only.
 */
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
constexpr std::size_t kHoldLimit = 256 * 1024;
// A run installs no more steps than a file of this size can name.
constexpr std::size_t kMaxHeldSteps = 1000;

// A value that fits one line of the file: no line break, no control byte.
std::string one_line(const std::string& text) {
  std::string line;
  // Control bytes become spaces, so the text read back can differ from what was set: a reason of
  // two lines returns as one.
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

// A word of a step line: no space, no control byte, never empty.
std::string one_word(const std::string& text) {
  std::string word;
  // Spaces separate the words of a step line, so one inside a name becomes an underscore: "update
  // 1.2.zip" is stored as "update_1.2.zip" and is read back that way.
  for (char c : text) word += static_cast<unsigned char>(c) <= 0x20 ? '_' : c;
  return word.empty() ? std::string("-") : word;
}

// The step of the line "step <from> <to> <archive> <sha256 or ->".
std::optional<HeldStep> parse_step(const std::string& value) {
  std::vector<std::string> words;
  std::size_t at = 0;
  // The limit of five is one above the four words wanted, enough to notice a surplus. The "<="
  // makes a trailing space yield an empty last word, so "a b c " has four words and is refused for
  // the empty one.
  while (at <= value.size() && words.size() < 5) {
    std::size_t space = value.find(' ', at);
    if (space == std::string::npos) space = value.size();
    words.push_back(value.substr(at, space - at));
    at = space + 1;
  }
  if (words.size() != 4) return std::nullopt;
  for (const std::string& word : words) {
    if (word.empty()) return std::nullopt;
  }
  // Only the digest turns "-" back into an empty string; in the other words it stays as it is.
  HeldStep step{words[0], words[1], words[2], words[3] == "-" ? std::string() : words[3]};
  if (!step.sha256.empty() &&
      (step.sha256.size() != 64 ||
       step.sha256.find_first_not_of("0123456789abcdef") != std::string::npos))
    return std::nullopt;
  return step;
}

}  // namespace

std::string format_hold(const Hold& hold) {
  std::string text = std::string(kHeading) + "\nrevision " + one_line(hold.revision) + "\nsince " +
                     std::to_string(hold.since) + "\nreason " + one_line(hold.reason) + "\n";
  for (const HeldStep& step : hold.steps) {
    text += "step " + one_word(step.from) + " " + one_word(step.to) + " " + one_word(step.archive) +
            " " + one_word(step.sha256) + "\n";
  }
  // The check line goes with the steps: parse_hold refuses steps without it, and it without steps.
  if (!hold.steps.empty()) text += "check " + one_line(hold.check) + "\n";
  return text + "end\n";
}

std::optional<Hold> parse_hold(const std::string& text) {
  std::size_t at = 0;
  if (next_line(text, at) != std::optional<std::string>(kHeading)) return std::nullopt;
  Hold hold;
  std::optional<std::string> revision = value_of(next_line(text, at), "revision");
  std::optional<std::string> since = value_of(next_line(text, at), "since");
  std::optional<std::string> reason = value_of(next_line(text, at), "reason");
  if (!revision || revision->empty() || !since || !reason) return std::nullopt;
  // Eighteen digits at most stay within long long, so std::stoll below cannot throw; a sign is
  // refused as no digit.
  if (since->empty() || since->size() > 18 ||
      since->find_first_not_of("0123456789") != std::string::npos)
    return std::nullopt;
  std::optional<std::string> line = next_line(text, at);
  // The loop ends with the line on the first one that is no step, which must then be the check
  // line or "end".
  for (std::optional<std::string> value; (value = value_of(line, "step"));
       line = next_line(text, at)) {
    std::optional<HeldStep> step = parse_step(*value);
    if (!step || hold.steps.size() >= kMaxHeldSteps) return std::nullopt;
    hold.steps.push_back(std::move(*step));
  }
  if (!hold.steps.empty()) {
    std::optional<std::string> check = value_of(line, "check");
    if (!check) return std::nullopt;
    hold.check = *check;
    line = next_line(text, at);
  }
  // Nothing may follow "end", not even an empty line.
  if (line != std::optional<std::string>("end") || at != text.size()) return std::nullopt;
  hold.revision = *revision;
  hold.since = std::stoll(*since);
  hold.reason = *reason;
  return hold;
}

int read_hold(const std::string& directory, Hold& hold) {
  const std::string path = directory + "/" + kHoldFile;
  struct stat info;
  // lstat sees a symbolic link itself, so a dangling link in place of the file is not taken for a
  // missing hold but goes on to the O_NOFOLLOW read.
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

HeldRevision held_revision(const Hold& hold, std::function<int()> lift) {
  HeldRevision held{hold.revision, describe_hold(hold), hold.steps, std::string(), nullptr};
  // For a hold without steps the lift is dropped, whatever the caller passed.
  if (!hold.steps.empty()) {
    held.quarantine = describe_quarantine(hold);
    held.lift = std::move(lift);
  }
  return held;
}

std::string describe_quarantine(const Hold& hold) {
  const std::string reached = hold.steps.empty() ? hold.revision : hold.steps.back().to;
  return "held at " + hold.revision + ": the check failed after installing " + reached + " (" +
         hold.check + ") on " + format_utc_time(static_cast<std::time_t>(hold.since)) +
         "; the steps are retried when the repository offers another archive for one of them, "
         "or after --release";
}

int remove_hold() {
  if (::unlink(kHoldFile) != 0 && errno != ENOENT) return -1;
  sync_directory(".");
  return 0;
}

std::string describe_hold(const Hold& hold) {
  return "held at " + hold.revision + " since " +
         format_utc_time(static_cast<std::time_t>(hold.since)) + ": " + hold.reason;
}

int write_hold(const Hold& hold) {
  // Swept: a write a kill cut short leaves no temporary file behind for long.
  return replace_file_swept(kHoldFile, format_hold(hold));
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
  // An empty revision would make a file that parse_hold refuses, and a line break would be changed
  // by one_line, so both are refused before anything is written.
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
  // A hold that cannot be read (-1) is removed like a whole one; the result then only chooses the
  // message below.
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
