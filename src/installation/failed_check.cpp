/*
 * Undoes an update run whose check failed and keeps its steps from being installed again.
 * roll_back_failed_run walks the backup records back from the revision reached, writes a hold
 * naming those steps, and only then rolls back. finish_failed_run_rollback later reads that hold
 * to tell whether a rollback was cut short. The check-due file is a separate note of the starting
 * revision, which roll_back_failed_run removes once the hold is written. Paths are relative, so
 * the working directory must be the installation.
 */
#include "installation/failed_check.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "base/file_io.h"
#include "base/installation_layout.h"
#include "base/unique_fd.h"
#include "installation/hold.h"
#include "installation/operation_output.h"
#include "installation/rollback.h"
#include "installation/rollback_to.h"
#include "report/report.h"
#include "revision/revision_file.h"
#include "update/backup_record.h"
#include "update/install_lock.h"
#include "update/step_undo.h"

namespace {

// No run installs more steps than this.
constexpr std::size_t kMaxRunSteps = 1000;

// The digest the last fetched index gives for the step's very archive.
std::string indexed_digest(const HeldStep& step) {
  RevisionRecord wanted, found;
  wanted.revision = step.from;
  if (find_revision_step_in(kIndexFile, wanted, found) != 1) return std::string();
  // The index must agree on the target and the archive name too; one that now leads elsewhere from
  // the same revision gives no digest.
  if (found.next_revision != step.to || found.file_name != step.archive || !found.sha256)
    return std::string();
  return sha256_hex(*found.sha256);
}

// Writes `hold` under the installation lock: 0, or -1 (reported).
int write_hold_locked(const Hold& hold) {
  UniqueFd lock = acquire_install_lock();
  if (!lock) return -1;
  if (write_hold(hold) != 0) {
    report(MSG_ERROR, "Could not write %s: %s", kHoldFile, std::strerror(errno));
    return -1;
  }
  return 0;
}

bool names_step(const Hold& hold, const std::string& from, const std::string& to) {
  for (const HeldStep& step : hold.steps) {
    if (step.from == from && step.to == to) return true;
  }
  return false;
}

bool is_held_target(const Hold& hold, const std::string& revision) {
  // The revision held at is where the rollback ends, so it does not count: with steps 1.0 to 1.1
  // to 1.2 held at 1.0, both 1.1 and 1.2 count and 1.0 does not.
  if (revision == hold.revision) return false;
  for (const HeldStep& step : hold.steps) {
    if (step.to == revision) return true;
  }
  return false;
}

}  // namespace

std::optional<std::vector<HeldStep>> installed_steps(const std::string& start,
                                                     const std::string& reached,
                                                     std::string& problem) {
  std::vector<HeldStep> steps;
  std::string revision = reached;
  while (revision != start) {
    if (steps.size() == kMaxRunSteps) {
      problem = "the backup records lead back in a loop";
      return std::nullopt;
    }
    std::vector<StepBackup> found = find_records_leading_to(".", revision);
    // None means the chain is broken, several that it is ambiguous; either way the walk gives up
    // instead of choosing.
    if (found.size() != 1) {
      problem = "no one complete backup record leads to " + revision;
      return std::nullopt;
    }
    const BackupRecord& record = found[0].record;
    // The walk goes from newest to oldest, so each step goes in front: from 1.2 back to 1.0 it
    // finds 1.1 to 1.2, then 1.0 to 1.1, and the list ends oldest first.
    steps.insert(steps.begin(), HeldStep{record.from, record.to, record.archive, std::string()});
    revision = record.from;
  }
  for (HeldStep& step : steps) step.sha256 = indexed_digest(step);
  return steps;
}

int roll_back_failed_run(const std::string& start, const std::string& reached,
                         const std::string& check, std::time_t now) {
  Hold hold;
  hold.since = now;
  hold.reason = "the check failed after installing " + reached + " (" + check + ")";
  std::string problem;
  std::optional<std::vector<HeldStep>> steps = installed_steps(start, reached, problem);
  if (!steps) {
    // In doubt everything stays: the installation is held where it is.
    hold.revision = reached;
    hold.reason += "; not rolled back: " + problem;
    report(MSG_ERROR, "Could not roll back to %s after the failed check: %s", start.c_str(),
           problem.c_str());
    // The note of the due check is cleared only when the hold was written; otherwise it stays.
    if (write_hold_locked(hold) == 0) {
      write_operation_line("The installation is " + describe_hold(hold));
      clear_check_due();
    }
    return 1;
  }
  hold.revision = start;
  hold.steps = std::move(*steps);
  hold.check = check;
  // The hold first: from here on no run installs the steps again, and the
  // next run of the viewer finishes what a kill cuts short.
  if (write_hold_locked(hold) != 0) return 1;
  clear_check_due();
  return roll_back_to(start, false, false, now);
}

int finish_failed_run_rollback(std::string& cut_at, std::string& restored, std::time_t now) {
  Hold hold;
  if (read_hold(".", hold) != 1 || hold.steps.empty()) return 0;
  RevisionRecord current;
  if (read_current_revision(current) != 0 || !current.revision) return 0;
  BackupRecord marker;
  const bool marker_of_held =
      read_step_marker(kRollbackMarker, marker) == 1 && names_step(hold, marker.from, marker.to);
  // Either sign is enough: a marker for a held step shows one cut in the middle, a current
  // revision among the held targets shows steps still to undo.
  if (!marker_of_held && !is_held_target(hold, *current.revision)) return 0;
  cut_at = *current.revision;
  report(MSG_STATUS, "Finishing the rollback to %s after the failed check of %s",
         hold.revision.c_str(), hold.steps.back().to.c_str());
  if (marker_of_held && roll_back(false) != 0) return -1;
  // Undoing the marked step can change the revision, so it is read again; if that already reached
  // the held revision, roll_back_to is not called.
  if (read_current_revision(current) != 0 || !current.revision) return -1;
  if (*current.revision != hold.revision && roll_back_to(hold.revision, false, false, now) != 0)
    return -1;
  restored = hold.revision;
  return 1;
}

int note_check_due(const std::string& start) {
  RevisionRecord record;
  record.revision = start;
  return replace_file_swept(kCheckDueFile, format_revision_line(record));
}

std::optional<std::string> check_due_from() {
  std::string text;
  // The extra byte leaves room for the line break after the longest line; a file that does not end
  // in one is refused below.
  if (read_whole_file(kCheckDueFile, kMaxRevisionLine + 1, text, O_NOFOLLOW) != 0)
    return std::nullopt;
  RevisionRecord record;
  if (!text.ends_with('\n') ||
      !parse_revision_line(std::string_view(text).substr(0, text.size() - 1), record) ||
      !record.revision)
    return std::nullopt;
  return record.revision;
}

int clear_check_due() {
  if (::unlink(kCheckDueFile) != 0 && errno != ENOENT) return -1;
  sync_directory(".");
  return 0;
}
