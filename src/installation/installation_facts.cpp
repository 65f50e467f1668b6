/*
 * Collects what can be told about an installation and renders it three ways: JSON, Prometheus text
 * and a report for people. gather_installation_facts fills one InstallationFacts, reading the
 * status and the viewer state early because later steps draw on them: take_work_dirs for sizes it
 * cannot measure, take_index for the installed revision and whether it is known. Files that are
 * missing or closed to the account become empty values, noted problems or entries in the
 * unreadable list, and the gathering goes on. The renderers work from the gathered facts alone,
 * and write_metrics_file puts the Prometheus text into a file.
 */
#include "installation/installation_facts.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <filesystem>
#include <set>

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

// The use of the tree at `path` (symbolic links not followed): the sizes
// of its regular files, and the blocks allocated to it and everything in
// it, each inode once, as du counts them.
struct TreeUse {
  // Sizes are added per name and blocks per inode: a file of 4096 bytes in 8 blocks with two names
  // in the tree adds 8192 here and 4096 to disk_bytes.
  long long bytes = 0;
  long long disk_bytes = 0;
};

// False when the directory is there but closed to this account.
bool tree_use(const fs::path& path, TreeUse& use) {
  use = TreeUse();
  struct stat top {};
  // A path that is missing or is no directory holds nothing, so it counts as read, with both
  // figures zero.
  if (::lstat(path.c_str(), &top) != 0 || !S_ISDIR(top.st_mode)) return true;
  // The directory's own blocks count too, and the walk below yields only what is in it. st_blocks
  // is in units of 512 bytes whatever the file system's block size: 8 of them are 4096 bytes.
  use.disk_bytes = static_cast<long long>(top.st_blocks) * 512;
  std::set<std::pair<dev_t, ino_t>> seen;
  std::error_code error;
  fs::recursive_directory_iterator it(path, error), end;
  // Only a refusal of access counts as unreadable; another failure to open leaves the directory's
  // own blocks as the result.
  if (error) return error != std::errc::permission_denied;
  for (; !error && it != end; it.increment(error)) {
    struct stat info {};
    // An entry that has gone since it was listed is skipped.
    if (::lstat(it->path().c_str(), &info) != 0) continue;
    if (S_ISREG(info.st_mode)) use.bytes += static_cast<long long>(info.st_size);
    // Only names that may share an inode need remembering, which keeps the set small. Directories
    // are left out, since their link count can exceed one through their subdirectories and not
    // through a second name.
    if (info.st_nlink > 1 && !S_ISDIR(info.st_mode) &&
        !seen.insert({info.st_dev, info.st_ino}).second)
      continue;
    use.disk_bytes += static_cast<long long>(info.st_blocks) * 512;
  }
  return true;
}

// The step directories of backup/: their number, and the oldest by time.
// (Compared to the nanosecond: the steps of one run share their second.)
// False when backup/ is there but cannot be read.
bool take_backups(const fs::path& backup, WorkDirUse& use) {
  std::error_code error;
  // Seconds, then nanoseconds: pairs compare by the first and, when equal, by the second, so (100,
  // 5) is older than (100, 7).
  std::pair<long long, long long> oldest{};
  fs::directory_iterator it(backup, error), end;
  // No backup/ at all is a valid state with no backups; other errors make the figures unreadable.
  if (error) return error == std::errc::no_such_file_or_directory;
  for (; !error && it != end; it.increment(error)) {
    struct stat info {};
    if (::lstat(it->path().c_str(), &info) != 0 || !S_ISDIR(info.st_mode)) continue;
    ++use.backups;
    std::pair<long long, long long> when{info.st_mtim.tv_sec, info.st_mtim.tv_nsec};
    // The first directory is taken whatever its time, as no oldest is set yet; a tie keeps the one
    // found first.
    if (!use.oldest_backup_time || when < oldest) {
      oldest = when;
      use.oldest_backup_time = when.first;
      use.oldest_backup = it->path().filename().string();
    }
  }
  // The sizes come from a second walk, which goes all the way down; the loop above looks at the
  // top level only.
  TreeUse tree;
  bool readable = tree_use(backup, tree);
  use.backup_bytes = tree.bytes;
  use.backup_disk_bytes = tree.disk_bytes;
  return readable;
}

// The figures of backup/ and tmp/: measured, or from the summary when
// backup/ is closed to this account.
void take_work_dirs(const std::string& directory, InstallationFacts& facts) {
  WorkDirUse use;
  // A summary replaces all the figures, those of tmp/ included, even when only one directory was
  // closed. Without a summary the partial measurements stay and the gap is noted.
  if (!measure_work_dirs(directory, use)) {
    if (facts.state.work_dirs) {
      use = *facts.state.work_dirs;
      facts.work_dirs_from_summary = true;
    } else {
      facts.unreadable.push_back(std::string(kBackupDir) + "/ or " + kTemporaryDir +
                                 "/ (and no summary of them in " + kViewerStateFile + ")");
    }
  }
  facts.backup_bytes = use.backup_bytes;
  facts.backup_disk_bytes = use.backup_disk_bytes;
  facts.tmp_bytes = use.tmp_bytes;
  facts.tmp_disk_bytes = use.tmp_disk_bytes;
  facts.backups = use.backups;
  facts.oldest_backup = use.oldest_backup;
  facts.oldest_backup_time = use.oldest_backup_time;
}

// A file that is there but cannot be read by this account.
bool closed_file(const std::string& path) {
  // A missing file is not closed, so ENOENT gives false; a directory on the way that is closed to
  // the account gives true.
  return ::access(path.c_str(), R_OK) != 0 && errno != ENOENT;
}

void take_keys(const std::string& directory, InstallationFacts& facts) {
  const std::string keys_dir = directory + "/" + kTrustedKeysDir;
  // An installation without signing leaves the other key fields alone. For a signed one, either
  // the key ids or the problem is filled in, not both.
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
  // An index that cannot be read, or that gives no expiry, leaves index_expiry unset.
  if (read_whole_file(index, kIndexReadLimit, text) == 0 && find_index_expiry(text, expires) == 1)
    facts.index_expiry = static_cast<long long>(expires);
  const std::optional<std::string>& installed = facts.status.installed;
  // Without an installed revision there is nothing to look up in the index.
  if (!installed) return;
  IndexPosition position;
  const bool located = locate_in_index(index, *installed, position) == 0;
  // The answer noted in the viewer state wins, but only when it was noted for the revision
  // installed now; after a change of revision it is stale and the index is asked instead.
  if (facts.state.revision == installed && facts.state.unknown_revision) {
    facts.unknown_revision = *facts.state.unknown_revision;
  } else {
    // An index that could not be searched leaves this false: without a noted answer, a revision is
    // called unknown only when the index was searched and lacks it.
    facts.unknown_revision = located && !position.known;
  }
  if (facts.unknown_revision && located) facts.index_starts = index_starts_text(position);
}

std::string time_text(long long seconds) {
  return format_utc_time(static_cast<std::time_t>(seconds));
}

// The optional returned here has a value in both cases, so a false flag is given as 0 rather than
// as no figure.
std::optional<long long> flag(bool value) { return value ? 1 : 0; }

// This host's position for the phased step, as a percentage ("60.37").
std::optional<std::string> phased_position(const ViewerState& state) {
  // No position is given without a phased step, even if the state still has a number.
  if (!state.phased_to || !state.phased_position) return std::nullopt;
  return phase_position_text(static_cast<int>(*state.phased_position));
}

// The revision a rollback would return to, when one can run.
std::optional<std::string> rollback_target(const InstallationStatus& status) {
  if (!status.rollback || !rollback_possible(*status.rollback)) return std::nullopt;
  return status.rollback->step.from;
}

// " (N bytes on disk)" after a figure of file sizes; nothing when the file
// system allocates nothing (the directory is not there).
std::string on_disk(long long disk_bytes) {
  if (disk_bytes == 0) return "";
  return " (" + std::to_string(disk_bytes) + " bytes on disk)";
}

std::string joined(const std::vector<std::string>& words) {
  std::string text;
  for (const std::string& word : words) text += (text.empty() ? "" : ", ") + word;
  return text;
}

// The names of the last run's mirrors, all of them or only those that failed.
std::vector<std::string> mirror_names(const ViewerState& state, bool failed_only) {
  std::vector<std::string> names;
  for (const MirrorOutcome& mirror : state.mirrors)
    if (!failed_only || !mirror.up) names.push_back(mirror.name);
  return names;
}

// The --status line of the last run's mirrors: how many served, which failed.
std::string mirrors_report(const ViewerState& state) {
  if (state.mirrors.empty()) return "";
  std::vector<std::string> failed;
  // Names are made printable here because the line is meant for a terminal; the JSON and the
  // metrics are given them as they stand.
  for (const std::string& name : mirror_names(state, true))
    failed.push_back(printable_for_terminal(name));
  // Served is the total less the failed: three mirrors with b down give "2 served, 1 failed: b".
  std::string line =
      "Mirrors (last run): " + std::to_string(state.mirrors.size() - failed.size()) + " served";
  if (!failed.empty()) line += ", " + std::to_string(failed.size()) + " failed: " + joined(failed);
  return line + "\n";
}

}  // namespace

std::vector<std::string> take_held_back(const std::string& directory) {
  Hold hold;
  // There is one reason at most, as an installation has one hold file. A file that cannot be read
  // counts as a reason too, and facts_metrics turns the length of this list into a gauge.
  switch (read_hold(directory, hold)) {
    case 1:
      return {describe_hold(hold)};
    case -1:
      return {"an unreadable hold file stops every step"};
    default:
      return {};
  }
}

bool measure_work_dirs(const std::string& directory, WorkDirUse& use) {
  use = WorkDirUse();
  bool readable = take_backups(fs::path(directory) / kBackupDir, use);
  TreeUse tmp;
  // tree_use stands before "&& readable" so that tmp/ is measured even when backup/ was closed;
  // the other way round its figures would stay zero.
  readable = tree_use(fs::path(directory) / kTemporaryDir, tmp) && readable;
  use.tmp_bytes = tmp.bytes;
  use.tmp_disk_bytes = tmp.disk_bytes;
  return readable;
}

void summarise_work_dirs(const std::string& directory, ViewerState& state) {
  WorkDirUse use;
  // Nothing is stored from a measurement reported as unreadable, so an earlier summary in the
  // state stays; take_work_dirs can fall back on it.
  if (measure_work_dirs(directory, use)) state.work_dirs = use;
}

InstallationFacts gather_installation_facts(const std::string& directory) {
  InstallationFacts facts;
  facts.directory = directory;
  // The status comes first because its lock state is needed to settle the viewer state, and its
  // installed revision is needed by take_index.
  facts.status = read_installation_status(directory);
  // An unreadable state is noted, and the gathering goes on with what facts.state holds.
  if (read_viewer_state_checked(directory, facts.state) != 0)
    facts.unreadable.push_back(kViewerStateFile);
  facts.state = settled_viewer_state(facts.state, facts.status.lock == LockState::held);
  if (closed_file(directory + "/" + kCurrentRevisionFile))
    facts.unreadable.push_back(kCurrentRevisionFile);
  struct stat marker {};
  // It is enough that the marker is there; its content is not read.
  facts.rollback_interrupted = ::lstat((directory + "/" + kRollbackMarker).c_str(), &marker) == 0;
  take_work_dirs(directory, facts);
  take_keys(directory, facts);
  take_index(directory, facts);
  Hold hold;
  int held = read_hold(directory, hold);
  if (held == 1) facts.hold = hold;
  // Three outcomes are kept apart: a hold, none, and a file that is there but unusable, which the
  // renderers show as held.
  facts.hold_unreadable = held == -1;
  facts.held_back = take_held_back(directory);
  return facts;
}

std::string facts_json(const InstallationFacts& facts) { return facts_json_object(facts).text(); }

JsonObject facts_json_object(const InstallationFacts& facts) {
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
  // An outcome that is not recorded has no value here, which keeps it apart from a failed run.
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
  // A phased step needs both its revisions. Otherwise its items are still added, with no value, so
  // that a number left over in the state is not shown without its step.
  const bool phased = state.phased_from && state.phased_to;
  json.add("phased", phased);
  json.add("phased_from", phased ? state.phased_from : std::nullopt);
  json.add("phased_to", phased ? state.phased_to : std::nullopt);
  json.add("phased_percent", phased ? state.phased_percent : std::nullopt);
  // The position is already formatted as text, such as "60.37", hence add_number rather than add.
  json.add_number("phased_position", phased ? phased_position(state) : std::nullopt);
  json.add("phased_joins_at", phased ? state.phased_joins_at : std::nullopt);
  // An unreadable hold counts as held, since it stops every step; it has no revision or time to
  // give, only the fixed reason.
  json.add("held", facts.hold.has_value() || facts.hold_unreadable);
  json.add("hold_revision",
           facts.hold ? std::optional<std::string>(facts.hold->revision) : std::nullopt);
  json.add("hold_since_time",
           facts.hold ? std::optional<long long>(facts.hold->since) : std::nullopt);
  json.add("hold_reason", facts.hold ? std::optional<std::string>(facts.hold->reason)
                          : facts.hold_unreadable
                              ? std::optional<std::string>("unreadable hold file")
                              : std::nullopt);
  json.add("backup_disk_bytes", std::optional<long long>(facts.backup_disk_bytes));
  json.add("tmp_disk_bytes", std::optional<long long>(facts.tmp_disk_bytes));
  json.add("held_back", facts.held_back);
  json.add("failed_runs", state.failed_runs);
  json.add("last_run_duration_seconds", state.last_duration);
  json.add("mirrors", mirror_names(state, false));
  json.add("failed_mirrors", mirror_names(state, true));
  return json;
}

std::string facts_metrics(const InstallationFacts& facts) {
  const ViewerState& state = facts.state;
  // Three states: 1, 0, or no value when no outcome is recorded, so that an installation never
  // updated does not look like one whose run failed.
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
  text += prometheus_gauge("scanner_update_backup_disk_bytes",
                           "Bytes the file system allocates to backup/ (as du counts them).",
                           facts.backup_disk_bytes);
  text += prometheus_gauge("scanner_update_tmp_disk_bytes",
                           "Bytes the file system allocates to tmp/ (as du counts them).",
                           facts.tmp_disk_bytes);
  text += prometheus_gauge("scanner_update_consecutive_failed_runs",
                           "Update runs in a row that did not succeed (0 after a success).",
                           state.failed_runs);
  text += prometheus_gauge("scanner_update_last_run_duration_seconds",
                           "How long the last update run took, in seconds.", state.last_duration);
  // One sample per mirror, told apart by the mirror's name as label; with no mirrors recorded the
  // family is given no samples.
  std::vector<PrometheusSample> mirrors;
  for (const MirrorOutcome& mirror : state.mirrors)
    mirrors.push_back({{{"mirror", mirror.name}}, mirror.up ? 1 : 0});
  text += prometheus_gauge_family("scanner_update_mirror_up",
                                  "Whether each repository of the last update run's mirror list "
                                  "served what the run asked of it (1) or failed or served what "
                                  "the run refused (0), named by its words without any login.",
                                  mirrors);
  text += prometheus_gauge("scanner_update_held_back_reasons",
                           "Reasons steps are held back from the installation (failed checks, "
                           "holds).",
                           static_cast<long long>(facts.held_back.size()));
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
  // The figures of the step carry its revisions as labels; a figure the state lacks is passed on
  // empty even though the step is known.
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
  text += prometheus_gauge(
      "scanner_update_held",
      "1 while the installation is held at a revision (no sample "
      "otherwise): updates install no step past it until it is released.",
      facts.hold || facts.hold_unreadable ? std::optional<long long>(1) : std::nullopt);
  // Only a readable hold has a time and labels to give; an unreadable one shows as
  // scanner_update_held without this gauge.
  if (facts.hold) {
    text += prometheus_gauge("scanner_update_hold_timestamp_seconds",
                             "Since when the installation is held, in seconds since the epoch; "
                             "the held revision and the reason as labels.",
                             facts.hold->since,
                             {{"revision", facts.hold->revision}, {"reason", facts.hold->reason}});
  }
  if (facts.status.installed) {
    // The value is constant and the label carries the information, since a sample's value can only
    // be a number.
    text += prometheus_gauge("scanner_update_installed_revision_info",
                             "The installed revision, as a label.", 1,
                             {{"revision", *facts.status.installed}});
  }
  return text;
}

std::string facts_report(const InstallationFacts& facts) {
  const ViewerState& state = facts.state;
  std::string report;
  // Bytes are given without backups as well, since backup/ can hold files that belong to no step
  // directory.
  if (facts.backups > 0) {
    report += "Backups: " + std::to_string(facts.backups) + ", " +
              std::to_string(facts.backup_bytes) + " bytes" + on_disk(facts.backup_disk_bytes) +
              ", oldest " + printable_for_terminal(facts.oldest_backup.value_or("?")) + " (" +
              time_text(facts.oldest_backup_time.value_or(0)) + ")\n";
  } else {
    report += "Backups: none, " + std::to_string(facts.backup_bytes) + " bytes" +
              on_disk(facts.backup_disk_bytes) + "\n";
  }
  report += "Temporary files (tmp/): " + std::to_string(facts.tmp_bytes) + " bytes" +
            on_disk(facts.tmp_disk_bytes) + "\n";
  if (state.last_run) {
    report += "Last run: " + time_text(*state.last_run) + ", " +
              (state.outcome ? run_verdict_word(*state.outcome) : "outcome unknown") + "\n";
  } else {
    report += "Last run: none recorded\n";
  }
  report += "Last success: " +
            (state.last_success ? time_text(*state.last_success) : std::string("none recorded")) +
            "\n";
  report += mirrors_report(state);
  // All three must be known, because the line gives the count, the size and the time of counting
  // together.
  if (state.pending_checked && state.pending_steps && state.pending_bytes) {
    report += "Pending: " + std::to_string(*state.pending_steps) +
              (*state.pending_steps == 1 ? " step, " : " steps, ") +
              std::to_string(*state.pending_bytes) + " bytes (counted " +
              time_text(*state.pending_checked) + ")\n";
  }
  // Stricter than the JSON, which shows the step as soon as both revisions are known: this
  // sentence cannot be built without the two percentages. Only the position may be missing, and
  // the text then says that there is no host identity.
  if (state.phased_from && state.phased_to && state.phased_percent && state.phased_joins_at) {
    std::optional<std::string> position = phased_position(state);
    report += "Phased: " + printable_for_terminal(*state.phased_from) + " -> " +
              printable_for_terminal(*state.phased_to) + " is released to " +
              std::to_string(*state.phased_percent) + "% of hosts; this host joins at " +
              std::to_string(*state.phased_joins_at) + "%" +
              (position ? " (position " + *position + "%)" : " (no host identity)") + "\n";
  }
  // Both lines are for signed installations only; an unsigned one gets neither, even when
  // update.rev has an expiry.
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
    if (facts.index_starts) report += "  " + *facts.index_starts + "\n";
  }
  if (facts.hold) {
    // Steps in the hold mark a quarantine, and that decides which way out the line names.
    report += "Held: " + printable_for_terminal(describe_hold(*facts.hold)) +
              (facts.hold->steps.empty()
                   ? "; updates install no step past it until --release\n"
                   : "; the steps are retried when the repository offers another archive for "
                     "one of them, or after --release\n");
  } else if (facts.hold_unreadable) {
    report += std::string("Held: ") + kHoldFile +
              " cannot be read; updates install nothing until --release\n";
  }
  return report;
}

int write_metrics_file(const std::string& path, const InstallationFacts& facts) {
  std::string target = path;
  // A leading "-" makes the path optional: with "-/a/b.prom" and no directory /a, nothing is
  // written and the result is 0. Only a missing directory is excused; with other trouble the write
  // is still tried and its result returned.
  if (!target.empty() && target[0] == '-') {
    target.erase(0, 1);
    struct stat info {};
    if (::stat(parent_directory(target).c_str(), &info) != 0 && errno == ENOENT) return 0;
  }
  return replace_file_swept(target, facts_metrics(facts));
}

std::string metrics_path_against(const std::string& path, const std::string& directory) {
  // The "-" is taken off before joining and put back after, so that write_metrics_file still sees
  // it: "-out/m.prom" against "/srv/app" gives "-/srv/app/out/m.prom".
  const bool optional = !path.empty() && path[0] == '-';
  std::string file = optional ? path.substr(1) : path;
  // An absolute path, an empty name or an empty directory gives the path back unchanged, its "-"
  // included; joining an empty name would name the directory itself.
  if (file.empty() || file[0] == '/' || directory.empty()) return path;
  // A slash is added only where the directory does not end in one.
  file = (directory.back() == '/' ? directory : directory + "/") + file;
  return optional ? "-" + file : file;
}
