#include "installation/installation_facts.h"

#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <filesystem>

#include "base/file_io.h"
#include "base/installation_layout.h"
#include "installation/json_writer.h"
#include "installation/prometheus_text.h"
#include "installation/unknown_revision.h"
#include "report/terminal_text.h"
#include "revision/index_expiry.h"
#include "revision/phase.h"
#include "update/signed_index.h"

namespace fs = std::filesystem;

namespace {

// An index is far below this; a bigger update.rev is not read for its expiry.
constexpr std::size_t kIndexReadLimit = 16 * 1024 * 1024;

// The bytes of the regular files below `path`, symbolic links not followed.
long long tree_bytes(const fs::path& path) {
  long long total = 0;
  std::error_code error;
  fs::recursive_directory_iterator it(path, error), end;
  for (; !error && it != end; it.increment(error)) {
    std::error_code ignored;
    if (it->is_regular_file(ignored) && !it->is_symlink(ignored)) {
      total += static_cast<long long>(it->file_size(ignored));
    }
  }
  return total;
}

// The step directories of backup/: their number, and the oldest by time.
// (Compared to the nanosecond: the steps of one run share their second.)
void take_backups(const fs::path& backup, InstallationFacts& facts) {
  std::error_code error;
  std::pair<long long, long long> oldest{};
  for (fs::directory_iterator it(backup, error), end; !error && it != end; it.increment(error)) {
    struct stat info {};
    if (::lstat(it->path().c_str(), &info) != 0 || !S_ISDIR(info.st_mode)) continue;
    ++facts.backups;
    std::pair<long long, long long> when{info.st_mtim.tv_sec, info.st_mtim.tv_nsec};
    if (!facts.oldest_backup_time || when < oldest) {
      oldest = when;
      facts.oldest_backup_time = when.first;
      facts.oldest_backup = it->path().filename().string();
    }
  }
  facts.backup_bytes = tree_bytes(backup);
}

void take_keys(const std::string& directory, InstallationFacts& facts) {
  const std::string keys_dir = directory + "/" + kTrustedKeysDir;
  facts.signed_installation = installation_is_signed(keys_dir);
  if (!facts.signed_installation) return;
  std::vector<MinisignKey> keys;
  std::string message;
  if (load_trusted_keys(keys_dir, keys, message) != 0) {
    facts.key_problem = message;
    return;
  }
  for (const MinisignKey& key : keys) facts.trusted_key_ids.push_back(key_id_text(key.id));
}

void take_index(const std::string& directory, InstallationFacts& facts) {
  const std::string index = directory + "/" + kIndexFile;
  std::string text;
  std::time_t expires = 0;
  if (read_whole_file(index, kIndexReadLimit, text) == 0 && find_index_expiry(text, expires) == 1)
    facts.index_expiry = static_cast<long long>(expires);
  const std::optional<std::string>& installed = facts.status.installed;
  if (!installed) return;
  if (facts.state.revision == installed && facts.state.unknown_revision) {
    facts.unknown_revision = *facts.state.unknown_revision;
    return;
  }
  IndexPosition position;
  facts.unknown_revision = locate_in_index(index, *installed, position) == 0 && !position.known;
}

std::string time_text(long long seconds) {
  return format_utc_time(static_cast<std::time_t>(seconds));
}

std::optional<long long> flag(bool value) { return value ? 1 : 0; }

// This host's position for the phased step, as a percentage ("60.37").
std::optional<std::string> phased_position(const ViewerState& state) {
  if (!state.phased_to || !state.phased_position) return std::nullopt;
  return phase_position_text(static_cast<int>(*state.phased_position));
}

// The revision a rollback would return to, when one can run.
std::optional<std::string> rollback_target(const InstallationStatus& status) {
  if (!status.rollback || !rollback_possible(*status.rollback)) return std::nullopt;
  return status.rollback->step.from;
}

std::string joined(const std::vector<std::string>& words) {
  std::string text;
  for (const std::string& word : words) text += (text.empty() ? "" : ", ") + word;
  return text;
}

}  // namespace

InstallationFacts gather_installation_facts(const std::string& directory) {
  InstallationFacts facts;
  facts.directory = directory;
  facts.status = read_installation_status(directory);
  facts.state =
      settled_viewer_state(read_viewer_state(directory), facts.status.lock == LockState::held);
  take_backups(fs::path(directory) / kBackupDir, facts);
  facts.tmp_bytes = tree_bytes(fs::path(directory) / kTemporaryDir);
  take_keys(directory, facts);
  take_index(directory, facts);
  return facts;
}

std::string facts_json(const InstallationFacts& facts) {
  const ViewerState& state = facts.state;
  JsonObject json;
  json.add("installation", facts.directory);
  json.add("revision", facts.status.installed);
  json.add("update_running", facts.status.lock == LockState::held);
  json.add("rollback_to", rollback_target(facts.status));
  // Only for an installation that took a full image: the object is as it was otherwise.
  if (facts.status.last_image) json.add("full_image", facts.status.last_image->archive);
  json.add("last_run_time", state.last_run);
  json.add("last_success_time", state.last_success);
  json.add("last_outcome", state.outcome
                               ? std::optional<std::string>(run_verdict_word(*state.outcome))
                               : std::nullopt);
  json.add("pending_checked_time", state.pending_checked);
  json.add("pending_steps", state.pending_steps);
  json.add("pending_bytes", state.pending_bytes);
  json.add("backup_bytes", std::optional<long long>(facts.backup_bytes));
  json.add("tmp_bytes", std::optional<long long>(facts.tmp_bytes));
  json.add("backups", std::optional<long long>(facts.backups));
  json.add("oldest_backup", facts.oldest_backup);
  json.add("oldest_backup_time", facts.oldest_backup_time);
  json.add("signed", facts.signed_installation);
  json.add("trusted_keys", facts.trusted_key_ids);
  json.add("trusted_keys_problem", facts.key_problem);
  json.add("index_expiry_time", facts.index_expiry);
  json.add("unknown_revision", facts.unknown_revision);
  const bool phased = state.phased_from && state.phased_to;
  json.add("phased", phased);
  json.add("phased_from", phased ? state.phased_from : std::nullopt);
  json.add("phased_to", phased ? state.phased_to : std::nullopt);
  json.add("phased_percent", phased ? state.phased_percent : std::nullopt);
  json.add_number("phased_position", phased ? phased_position(state) : std::nullopt);
  json.add("phased_joins_at", phased ? state.phased_joins_at : std::nullopt);
  return json.text();
}

std::string facts_metrics(const InstallationFacts& facts) {
  const ViewerState& state = facts.state;
  std::optional<long long> succeeded;
  if (state.outcome) succeeded = *state.outcome == RunVerdict::success ? 1 : 0;
  std::string text;
  text +=
      prometheus_gauge("scanner_update_last_run_timestamp_seconds",
                       "End of the last update run, in seconds since the epoch.", state.last_run);
  text += prometheus_gauge("scanner_update_last_success_timestamp_seconds",
                           "End of the last successful update run, in seconds since the epoch.",
                           state.last_success);
  text += prometheus_gauge("scanner_update_last_run_success",
                           "Whether the last update run succeeded (1) or not (0).", succeeded);
  text += prometheus_gauge("scanner_update_pending_check_timestamp_seconds",
                           "When the pending steps were last counted, in seconds since the epoch.",
                           state.pending_checked);
  text += prometheus_gauge("scanner_update_pending_steps",
                           "Steps the repository's index still holds for the installation.",
                           state.pending_steps);
  text += prometheus_gauge("scanner_update_pending_bytes",
                           "Bytes of the archives of the pending steps.", state.pending_bytes);
  text += prometheus_gauge("scanner_update_backup_bytes", "Bytes of the files below backup/.",
                           facts.backup_bytes);
  text += prometheus_gauge("scanner_update_tmp_bytes", "Bytes of the files below tmp/.",
                           facts.tmp_bytes);
  text +=
      prometheus_gauge("scanner_update_backups", "Step backups kept in backup/.", facts.backups);
  text += prometheus_gauge("scanner_update_oldest_backup_timestamp_seconds",
                           "Time of the oldest step backup, in seconds since the epoch.",
                           facts.oldest_backup_time);
  text += prometheus_gauge("scanner_update_unknown_revision",
                           "Whether the installed revision is missing from the repository's "
                           "index (1): the installation will not be updated.",
                           flag(facts.unknown_revision));
  text += prometheus_gauge("scanner_update_signed",
                           "Whether the installation trusts only signed indexes (1).",
                           flag(facts.signed_installation));
  text += prometheus_gauge("scanner_update_trusted_keys", "Trusted keys of the installation.",
                           static_cast<long long>(facts.trusted_key_ids.size()));
  text += prometheus_gauge("scanner_update_index_expiry_timestamp_seconds",
                           "Expiry of the last fetched update index, in seconds since the epoch.",
                           facts.index_expiry);
  if (state.phased_from && state.phased_to) {
    const std::vector<std::pair<std::string, std::string>> step = {{"from", *state.phased_from},
                                                                   {"to", *state.phased_to}};
    text += prometheus_gauge("scanner_update_phased_step_percent",
                             "Share of hosts the step this host is not yet in is released to "
                             "(phased), by the step's revisions.",
                             state.phased_percent, step);
    text += prometheus_gauge_text("scanner_update_phased_step_position_percent",
                                  "This host's position for the phased step: it takes the step "
                                  "once the share is above it.",
                                  phased_position(state), step);
    text += prometheus_gauge("scanner_update_phased_step_join_percent",
                             "The share at which this host takes the phased step.",
                             state.phased_joins_at, step);
  }
  if (facts.status.installed) {
    text += prometheus_gauge("scanner_update_installed_revision_info",
                             "The installed revision, as a label.", 1,
                             {{"revision", *facts.status.installed}});
  }
  return text;
}

std::string facts_report(const InstallationFacts& facts) {
  const ViewerState& state = facts.state;
  std::string report;
  if (facts.backups > 0) {
    report += "Backups: " + std::to_string(facts.backups) + ", " +
              std::to_string(facts.backup_bytes) + " bytes, oldest " +
              printable_for_terminal(facts.oldest_backup.value_or("?")) + " (" +
              time_text(facts.oldest_backup_time.value_or(0)) + ")\n";
  } else {
    report += "Backups: none, " + std::to_string(facts.backup_bytes) + " bytes\n";
  }
  report += "Temporary files (tmp/): " + std::to_string(facts.tmp_bytes) + " bytes\n";
  if (state.last_run) {
    report += "Last run: " + time_text(*state.last_run) + ", " +
              (state.outcome ? run_verdict_word(*state.outcome) : "outcome unknown") + "\n";
  } else {
    report += "Last run: none recorded\n";
  }
  report += "Last success: " +
            (state.last_success ? time_text(*state.last_success) : std::string("none recorded")) +
            "\n";
  if (state.pending_checked && state.pending_steps && state.pending_bytes) {
    report += "Pending: " + std::to_string(*state.pending_steps) +
              (*state.pending_steps == 1 ? " step, " : " steps, ") +
              std::to_string(*state.pending_bytes) + " bytes (counted " +
              time_text(*state.pending_checked) + ")\n";
  }
  if (state.phased_from && state.phased_to && state.phased_percent && state.phased_joins_at) {
    std::optional<std::string> position = phased_position(state);
    report += "Phased: " + printable_for_terminal(*state.phased_from) + " -> " +
              printable_for_terminal(*state.phased_to) + " is released to " +
              std::to_string(*state.phased_percent) + "% of hosts; this host joins at " +
              std::to_string(*state.phased_joins_at) + "%" +
              (position ? " (position " + *position + "%)" : " (no host identity)") + "\n";
  }
  if (facts.signed_installation) {
    report += "Trusted keys: " +
              (facts.key_problem ? "unreadable (" + printable_for_terminal(*facts.key_problem) + ")"
                                 : joined(facts.trusted_key_ids)) +
              "\n";
    report += "Index expires: " +
              (facts.index_expiry ? time_text(*facts.index_expiry)
                                  : std::string("unknown (no \"#expires\" line in update.rev)")) +
              "\n";
  }
  if (facts.unknown_revision && facts.status.installed) {
    report += "Unknown revision: " + printable_for_terminal(*facts.status.installed) +
              " is not in the last fetched index; this installation will not be updated from "
              "this repository\n";
  }
  return report;
}

int write_metrics_file(const std::string& path, const InstallationFacts& facts) {
  std::string target = path;
  if (!target.empty() && target[0] == '-') {
    target.erase(0, 1);
    struct stat info {};
    if (::stat(parent_directory(target).c_str(), &info) != 0 && errno == ENOENT) return 0;
  }
  return replace_file_swept(target, facts_metrics(facts));
}
