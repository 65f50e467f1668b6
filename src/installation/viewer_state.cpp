/*
 * Turns a ViewerState into "key value" lines and back, and keeps that text in one file of the
 * installation directory. Reading goes from read_viewer_state_checked through parse_viewer_state,
 * which cuts the text into lines and hands each key and value to take_item. Writing goes through
 * format_viewer_state, which leaves out revisions, paths and mirror names that would not read
 * back. settled_viewer_state touches no file: it corrects a state the caller already holds. A new
 * item needs both a branch in take_item and a line in format_viewer_state.
 */
#include "installation/viewer_state.h"

#include <fcntl.h>
#include <sys/stat.h>

#include <array>
#include <cerrno>
#include <set>

#include "base/file_io.h"
#include "base/installation_layout.h"
#include "base/whole_number.h"

namespace {

// Far more than a record can hold: a revision line has at most 249
// characters, a path PATH_MAX, the names of a mirror list less than the
// list's own 64 KiB.
constexpr std::size_t kStateFileLimit = 128 * 1024;

// The one key that comes once per mirror.
constexpr const char* kMirrorKey = "mirror_up";

// Read in both directions, by parse_verdict and run_verdict_word. A new verdict needs a row here
// and a larger array size; without a row it would be written as "failed" and read back as that.
constexpr std::array<std::pair<RunVerdict, const char*>, 3> kVerdictWords = {{
    {RunVerdict::success, "success"},
    {RunVerdict::failed, "failed"},
    {RunVerdict::unknown_revision, "unknown-revision"},
}};

// Counts and times are whole numbers of at most 18 digits.
std::optional<long long> parse_count(const std::string& text) {
  // The upper bound is 18 nines, which fits a long long, so a number of 19 digits is refused
  // before it could overflow.
  return parse_whole_number(text, 0, 999'999'999'999'999'999);
}

std::optional<RunVerdict> parse_verdict(const std::string& word) {
  for (const auto& [verdict, name] : kVerdictWords)
    if (word == name) return verdict;
  return std::nullopt;
}

// A revision as the index format allows one: no separators, no controls.
bool plain_revision(const std::string& text) {
  if (text.empty()) return false;
  for (char c : text) {
    // Where char is signed, a byte from 0x80 up would be negative and fall under the 0x20 test; as
    // unsigned char, such bytes of a UTF-8 name are accepted.
    unsigned char byte = static_cast<unsigned char>(c);
    if (byte <= 0x20 || byte == 0x7f) return false;
  }
  return true;
}

// Stores `value` under `key`; false for an unknown key or a bad value.
bool take_item(ViewerState& state, const std::string& key, const std::string& value) {
  // A bad number leaves the field empty and returns false, upon which parse_viewer_state drops the
  // whole state.
  auto count = [&](std::optional<long long>& field) {
    field = parse_count(value);
    return field.has_value();
  };
  if (key == "last_run") return count(state.last_run);
  if (key == "last_success") return count(state.last_success);
  if (key == "pending_checked") return count(state.pending_checked);
  if (key == "pending_steps") return count(state.pending_steps);
  if (key == "pending_bytes") return count(state.pending_bytes);
  if (key == "failed_runs") return count(state.failed_runs);
  if (key == "last_duration") return count(state.last_duration);
  if (key == "backups" || key == "backup_bytes" || key == "backup_disk_bytes" ||
      key == "tmp_bytes" || key == "tmp_disk_bytes" || key == "oldest_backup_time") {
    std::optional<long long> number = parse_count(value);
    if (!number) return false;
    // The first of these keys to come creates work_dirs and later ones fill the same object, so
    // their order does not matter. A count whose line is absent stays 0: "backups 2" alone gives
    // two backups and zero bytes.
    WorkDirUse& use = state.work_dirs ? *state.work_dirs : state.work_dirs.emplace();
    if (key == "backups") use.backups = *number;
    if (key == "backup_bytes") use.backup_bytes = *number;
    if (key == "backup_disk_bytes") use.backup_disk_bytes = *number;
    if (key == "tmp_bytes") use.tmp_bytes = *number;
    if (key == "tmp_disk_bytes") use.tmp_disk_bytes = *number;
    if (key == "oldest_backup_time") use.oldest_backup_time = *number;
    return true;
  }
  if (key == "oldest_backup") {
    if (!plain_revision(value)) return false;
    WorkDirUse& use = state.work_dirs ? *state.work_dirs : state.work_dirs.emplace();
    use.oldest_backup = value;
    return true;
  }
  if (key == "metrics_file" || key == "log_file") {
    // The value is the rest of the line, so a path may contain spaces; only an empty one is
    // refused.
    if (value.empty()) return false;
    (key == "metrics_file" ? state.metrics_file : state.log_file) = value;
    return true;
  }
  if (key == kMirrorKey) {
    // The shortest valid value has three characters: the flag, a space and one character of name.
    // "1 " is refused for its missing name, and "1 file /srv/a b" gives the name "file /srv/a b".
    if (value.size() < 3 || (value[0] != '0' && value[0] != '1') || value[1] != ' ') return false;
    state.mirrors.push_back({value.substr(2), value[0] == '1'});
    return true;
  }
  if (key == "started") return count(state.started);
  if (key == "phased_percent") return count(state.phased_percent);
  if (key == "phased_position") return count(state.phased_position);
  if (key == "phased_joins_at") return count(state.phased_joins_at);
  if (key == "phased_from" || key == "phased_to") {
    if (!plain_revision(value)) return false;
    (key == "phased_from" ? state.phased_from : state.phased_to) = value;
    return true;
  }
  if (key == "outcome") {
    state.outcome = parse_verdict(value);
    return state.outcome.has_value();
  }
  if (key == "revision") {
    if (!plain_revision(value)) return false;
    state.revision = value;
    return true;
  }
  if (key == "unknown_revision") {
    if (value != "0" && value != "1") return false;
    state.unknown_revision = value == "1";
    return true;
  }
  // A reader that lacks a branch for a key rejects the whole record that holds it, not just that
  // line.
  return false;
}

}  // namespace

const char* run_verdict_word(RunVerdict verdict) {
  for (const auto& [known, name] : kVerdictWords)
    if (known == verdict) return name;
  // Reached only for a value without a row in the table. The result points to a string literal, so
  // the caller need not copy or free it.
  return "failed";
}

std::optional<ViewerState> parse_viewer_state(const std::string& text) {
  // With a line end required last, the find in the loop succeeds for every line and end is never
  // npos. Empty text passes and gives an empty state.
  if (!text.empty() && text.back() != '\n') return std::nullopt;
  ViewerState state;
  std::set<std::string> seen;
  std::size_t start = 0;
  while (start < text.size()) {
    std::size_t end = text.find('\n', start);
    std::string line = text.substr(start, end - start);
    start = end + 1;
    // Only the first space separates, so further ones belong to the value: "last_run  12" has the
    // value " 12". An empty line has no space and is refused.
    std::size_t space = line.find(' ');
    if (space == std::string::npos) return std::nullopt;
    std::string key = line.substr(0, space);
    // The key goes into the set before the item is taken, so a repeat is refused without
    // overwriting the first value. mirror_up passes this test each time and adds one more mirror.
    if ((!seen.insert(key).second && key != kMirrorKey) ||
        !take_item(state, key, line.substr(space + 1)))
      return std::nullopt;
  }
  return state;
}

std::string format_viewer_state(const ViewerState& state) {
  std::string text;
  auto count = [&](const char* key, const std::optional<long long>& value) {
    // An empty item writes no line, while a zero is written, so "counted, none found" and "not
    // known" stay apart in the file.
    if (value) text += std::string(key) + " " + std::to_string(*value) + "\n";
  };
  count("last_run", state.last_run);
  count("last_success", state.last_success);
  if (state.outcome) text += std::string("outcome ") + run_verdict_word(*state.outcome) + "\n";
  // A revision with a space or control character is left out, because its line would make the
  // parser refuse everything else in the record too.
  if (state.revision && plain_revision(*state.revision))
    text += "revision " + *state.revision + "\n";
  if (state.unknown_revision)
    text += std::string("unknown_revision ") + (*state.unknown_revision ? "1" : "0") + "\n";
  count("pending_checked", state.pending_checked);
  count("pending_steps", state.pending_steps);
  count("pending_bytes", state.pending_bytes);
  count("failed_runs", state.failed_runs);
  count("last_duration", state.last_duration);
  // The counts in here are plain numbers, which become filled optionals when passed to count, so
  // all five are written even when 0. oldest_backup_time is a real optional and may be left out.
  if (const std::optional<WorkDirUse>& use = state.work_dirs) {
    count("backups", use->backups);
    count("backup_bytes", use->backup_bytes);
    count("backup_disk_bytes", use->backup_disk_bytes);
    count("tmp_bytes", use->tmp_bytes);
    count("tmp_disk_bytes", use->tmp_disk_bytes);
    count("oldest_backup_time", use->oldest_backup_time);
    if (use->oldest_backup && plain_revision(*use->oldest_backup))
      text += "oldest_backup " + *use->oldest_backup + "\n";
  }
  // A line end within the path would start a second line, which the parser would take for an item
  // of its own.
  if (state.metrics_file && !state.metrics_file->empty() &&
      state.metrics_file->find('\n') == std::string::npos)
    text += "metrics_file " + *state.metrics_file + "\n";
  count("started", state.started);
  if (state.phased_from && plain_revision(*state.phased_from))
    text += "phased_from " + *state.phased_from + "\n";
  if (state.phased_to && plain_revision(*state.phased_to))
    text += "phased_to " + *state.phased_to + "\n";
  count("phased_percent", state.phased_percent);
  count("phased_position", state.phased_position);
  count("phased_joins_at", state.phased_joins_at);
  if (state.log_file && !state.log_file->empty() && state.log_file->find('\n') == std::string::npos)
    text += "log_file " + *state.log_file + "\n";
  for (const MirrorOutcome& mirror : state.mirrors) {
    // Skips just this mirror; the others keep their order.
    if (mirror.name.empty() || mirror.name.find('\n') != std::string::npos) continue;
    text += std::string(kMirrorKey) + (mirror.up ? " 1 " : " 0 ") + mirror.name + "\n";
  }
  return text;
}

ViewerState settled_viewer_state(ViewerState state, bool running) {
  if (!state.started || running) return state;
  // With last_run 100 and started 200 the run has no recorded end: last_run becomes 200 and the
  // outcome failed. An end in the same second as the start counts as recorded. last_success and
  // started are left as they are.
  if (!state.last_run || *state.last_run < *state.started) {
    state.last_run = state.started;
    state.outcome = RunVerdict::failed;
  }
  return state;
}

ViewerState read_viewer_state(const std::string& directory) {
  ViewerState state;
  // The result is dropped on purpose: on failure the state is empty, which is all this caller is
  // told.
  read_viewer_state_checked(directory, state);
  return state;
}

int read_viewer_state_checked(const std::string& directory, ViewerState& state) {
  // Clears whatever the caller passed in, so that each early return below leaves an empty state.
  state = ViewerState();
  const std::string path = directory + "/" + kViewerStateFile;
  std::string text;
  if (read_whole_file(path, kStateFileLimit, text, O_NOFOLLOW) != 0) {
    struct stat info {};
    // Only a path that does not exist counts as a missing record. lstat looks at the name itself,
    // so a symbolic link, which O_NOFOLLOW refuses to open, gives -1 even when its target is gone.
    return ::lstat(path.c_str(), &info) != 0 && errno == ENOENT ? 0 : -1;
  }
  std::optional<ViewerState> parsed = parse_viewer_state(text);
  if (!parsed) return -1;
  state = *parsed;
  return 0;
}

int write_viewer_state(const std::string& directory, const ViewerState& state) {
  // Items that are empty in the given state vanish from the file; to keep older ones, read the
  // record first and change that.
  return replace_file_swept(directory + "/" + kViewerStateFile, format_viewer_state(state));
}
