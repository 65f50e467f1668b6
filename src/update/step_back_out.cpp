#include "update/step_back_out.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "base/file_io.h"
#include "base/installation_layout.h"
#include "base/unique_fd.h"
#include "report/failure_cause.h"
#include "report/report.h"
#include "update/backup_record.h"
#include "update/step_undo.h"

namespace {

// The plan of undoing the step of `record`. The extraction refuses a
// directory entry ("name/") rather than making it, so such a path, listed
// as added, is nothing to remove.
RollbackPlan back_out_plan(const std::string& backup_dir, const BackupRecord& record) {
  RollbackPlan plan = plan_rollback(backup_dir, record);
  std::erase_if(plan.remove, [](const std::string& path) { return path.ends_with("/"); });
  return plan;
}

// The added files go first: on a full disk they make the room that the
// copies put back need. Every action can be repeated after a kill.
bool carry_out(int installation, const RollbackPlan& plan) {
  for (const std::string& path : plan.remove) {
    if (remove_added_path(installation, path) != 0) {
      note_path_failure(path);
      return false;
    }
  }
  for (const std::string& path : plan.restore) {
    if (restore_saved_copy(installation, plan.backup_dir + "/" + path, path,
                           recorded_mode(plan.record, path)) != 0) {
      note_path_failure(path);
      return false;
    }
  }
  return true;
}

// Undoes the step of the complete record in `backup_dir` with the marker
// naming it meanwhile. False with the cause noted.
bool undo_recorded_step(const std::string& backup_dir, const BackupRecord& record) {
  UniqueFd installation(::open(".", O_PATH | O_DIRECTORY | O_CLOEXEC));
  if (!installation) {
    note_path_failure(".");
    return false;
  }
  const RollbackPlan plan = back_out_plan(backup_dir, record);
  if (std::optional<std::string> fault = plan_fault(installation.get(), plan)) {
    note_failure_cause("%s", fault->c_str());
    return false;
  }
  // A marker that cannot be written (the disk that failed the step is full
  // still) does not stop the back-out: killed without it, the run leaves
  // progress.upd naming the step, whose next attempt writes every file of
  // the step again over a tree of either revision's files.
  const bool marked = write_step_marker(kBackOutMarker, record) == 0;
  if (!carry_out(installation.get(), plan)) return false;
  // An image backed out leaves the tree its earlier steps' records undo.
  if (record.full_image && restore_earlier_backups(backup_dir) != 0) {
    note_path_failure(backup_dir + "/" + kEarlierBackupsName);
    return false;
  }
  if (marked && ::unlink(kBackOutMarker) != 0) {
    note_path_failure(kBackOutMarker);
    return false;
  }
  sync_directory(".");
  return true;
}

// The complete record of the step `from` -> `to` with archive `archive`,
// or nullopt (the cause noted).
std::optional<BackupRecord> record_of(const std::string& from, const std::string& to,
                                      const std::string& archive) {
  BackupRecord record;
  const std::string backup_dir = step_backup_dir(from);
  if (read_backup_record(backup_dir, record) != 1 || record.from != from || record.to != to ||
      record.archive != archive) {
    note_failure_cause("%s: no complete backup record of the step %s -> %s",
                       backup_record_path(backup_dir).c_str(), from.c_str(), to.c_str());
    return std::nullopt;
  }
  return record;
}

}  // namespace

bool back_out_step(const RevisionRecord& step) {
  std::optional<BackupRecord> record =
      record_of(*step.revision, *step.next_revision, *step.file_name);
  return record && undo_recorded_step(step_backup_dir(*step.revision), *record);
}

bool finish_interrupted_back_out() {
  remove_step_marker_leftovers(kBackOutMarker);
  BackupRecord step;
  int marker = read_step_marker(kBackOutMarker, step);
  if (marker == 0) return true;
  clear_failure_cause();
  if (marker == 1) {
    report(MSG_VERBOSE, "Finishing the back-out of the failed step %s -> %s", step.from.c_str(),
           step.to.c_str());
    std::optional<BackupRecord> record = record_of(step.from, step.to, step.archive);
    if (record && undo_recorded_step(step_backup_dir(step.from), *record)) return true;
  } else {
    note_path_failure(kBackOutMarker);
  }
  report(MSG_ERROR, "Could not finish backing out an interrupted update step");
  report_failure_cause();
  return false;
}
