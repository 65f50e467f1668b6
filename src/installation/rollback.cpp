/*
 * Undoes the last installed step in the working directory, or reports why it cannot. roll_back
 * takes the installation lock (a dry run only probes it), finds the installed revision, and lets
 * rollback_outlook decide from progress.upd, the marker and the backup records whether to undo,
 * finish or refuse. An undo goes through a plan that is checked and shown before carry_out acts on
 * it; undo and finish both end in finish_rollback. The marker and current.rev are the state that
 * survives a kill, so the order in which they change decides what a second run does.
 */
#include "installation/rollback.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <filesystem>

#include "base/unique_fd.h"
#include "files/archive.h"
#include "files/beneath.h"
#include "files/file_helpers.h"
#include "installation/operation_output.h"
#include "report/report.h"
#include "revision/revision_file.h"
#include "update/install_lock.h"
#include "update/revision_walk.h"
#include "update/step_undo.h"

namespace {

// A line of what the rollback does, on standard output (with its priority
// on the journal).
void tell(const std::string& text) { write_operation_line(text); }

bool exists_here(const std::string& path) {
  struct stat info;
  // lstat does not follow links, so a dangling symbolic link counts as present.
  return ::lstat(path.c_str(), &info) == 0;
}

// --- Finding the step to undo ---------------------------------------------

// Whether an update holds the lock now, without creating the lock file.
bool update_running() {
  // A failed open, as when the lock file does not exist, counts as no update running.
  UniqueFd fd(::open(kLockFile, O_RDONLY | O_CLOEXEC | O_NOFOLLOW));
  if (!fd) return false;
  // LOCK_NB makes the attempt return at once, and only EWOULDBLOCK means another holder. If the
  // lock is obtained instead, it goes again when `fd` closes on return, so the answer holds just
  // for this moment.
  return ::flock(fd.get(), LOCK_EX | LOCK_NB) != 0 && errno == EWOULDBLOCK;
}

// --- The actions -------------------------------------------------------------

// After current.rev holds the starting revision: the step's backup and its
// empty temporary directory go, then the marker.
int finish_rollback(int installation, const BackupRecord& step) {
  // A failure below returns with the marker still in place and the starting revision already
  // restored, so the next run comes back here through RollbackKind::finish. Each part therefore
  // has to tolerate having been done before.
  std::string backup_dir = step_backup_dir(step.from);
  struct stat info;
  // lstat fails when an earlier attempt already removed the directory; the rest of the clean-up
  // still runs.
  if (::lstat(backup_dir.c_str(), &info) == 0 && S_ISDIR(info.st_mode)) {
    // A full image's: the backups of the steps before it come back.
    if (restore_earlier_backups(backup_dir) != 0) {
      report(MSG_ERROR, "Could not put back the backups of earlier steps from %s/%s: %s",
             backup_dir.c_str(), kEarlierBackupsName, std::strerror(errno));
      return -1;
    }
    std::error_code failed;
    // The earlier backups lie inside this directory, so they must be moved out before it is
    // deleted. This overload hands a failure to `failed` instead of throwing.
    std::filesystem::remove_all(backup_dir, failed);
    if (failed) {
      report(MSG_ERROR, "Could not remove %s: %s", backup_dir.c_str(), failed.message().c_str());
      return -1;
    }
  }
  // These results are not checked: a directory left behind does not keep the rollback from
  // finishing.
  remove_empty_directory(installation, kBackupDir);
  remove_empty_directory(installation, step_temporary_dir(step.to));
  remove_empty_directory(installation, kTemporaryDir);
  // rollback_outlook recognises unfinished clean-up by this file alone. Were it removed before the
  // backup, a later run would no longer return to this function. A marker already missing counts
  // as removed.
  if (::unlink(kRollbackMarker) != 0 && errno != ENOENT) {
    report(MSG_ERROR, "Could not remove %s: %s", kRollbackMarker, std::strerror(errno));
    return -1;
  }
  sync_directory(".");
  return 0;
}

void show_plan(const RollbackPlan& plan, bool dry_run) {
  const BackupRecord& step = plan.record;
  tell(std::string(dry_run ? "Would roll back" : "Rolling back") + " the step " + step.from +
       " -> " + step.to + " (" + step.archive + ") from " + plan.backup_dir);
  // A real run stops here because carry_out names each path once it is done.
  if (!dry_run) return;
  for (const std::string& path : plan.restore) tell("Would restore " + path);
  for (const std::string& path : plan.remove) tell("Would remove " + path);
}

void show_update_program_note(const RollbackPlan& plan) {
  if (plan.had_update_program) {
    tell("The update program of " + plan.record.to +
         " ran during the step: what it changed cannot be undone");
  } else {
    tell("What an update program changes cannot be undone; this step carried none");
  }
}

// Each return of -1 after the marker is written leaves it in place for the next run. With a step
// 1.0 -> 1.1, a failed restore leaves current.rev at 1.1, which equals the marker's `to`, so
// rollback_outlook answers undo with `resuming` set and all the paths are done again.
int carry_out(int installation, const RollbackPlan& plan) {
  if (write_step_marker(kRollbackMarker, plan.record) != 0) {
    report(MSG_ERROR, "Could not write %s: %s", kRollbackMarker, std::strerror(errno));
    return -1;
  }
  for (const std::string& path : plan.restore) {
    // The backup mirrors the installation's layout: with backup_dir "backup/1.0", bin/tool comes
    // from backup/1.0/bin/tool. The mode is taken from the record.
    if (restore_saved_copy(installation, plan.backup_dir + "/" + path, path,
                           recorded_mode(plan.record, path)) != 0) {
      report(MSG_ERROR, "Could not restore %s: %s", path.c_str(), std::strerror(errno));
      return -1;
    }
    tell("Restored " + path);
  }
  for (const std::string& path : plan.remove) {
    if (remove_added_path(installation, path) != 0) {
      report(MSG_ERROR, "Could not remove %s: %s", path.c_str(), std::strerror(errno));
      return -1;
    }
    tell("Removed " + path);
  }
  if (plan.record.without_current_revision) {
    // A full image installed where there was no current.rev: its absence
    // is what the installation had.
    if (::unlink(kCurrentRevisionFile) != 0 && errno != ENOENT) {
      report(MSG_ERROR, "Could not remove current.rev: %s", std::strerror(errno));
      return -1;
    }
    // Synced before the clean-up, so that the backup is not deleted while the removal of
    // current.rev could still be lost.
    sync_directory(".");
    return finish_rollback(installation, plan.record);
  }
  RevisionRecord previous;
  previous.revision = plan.record.from;
  // This write is the turning point: before it the next run repeats the whole undo, after it only
  // finish_rollback is left.
  if (write_revision_file("current.rev", previous) != 0) {
    report(MSG_ERROR, "Could not write current.rev: %s", std::strerror(errno));
    return -1;
  }
  return finish_rollback(installation, plan.record);
}

// The revision a rollback of `record` goes back to, in words.
std::string previous_version(const BackupRecord& record) {
  return record.without_current_revision ? std::string("none (no current.rev)") : record.from;
}

// The installed revision; when current.rev is gone because a rollback of a
// full image removed it, the word that image's record starts from, so that
// the rollback is finished. nullopt after reporting.
std::optional<std::string> revision_to_roll_back() {
  RevisionRecord current;
  BackupRecord unfinished;
  // Returning the marker's own `from` makes rollback_outlook find it equal to the installed
  // revision and choose finish. Both conditions are needed: for an ordinary step, an unreadable
  // current.rev must go on to installed_revision and not be taken for a finished undo.
  if (read_current_revision(current) != 0 && read_step_marker(kRollbackMarker, unfinished) == 1 &&
      unfinished.without_current_revision)
    return unfinished.from;
  return installed_revision();
}

// Reports why the outlook allows no rollback; false then.
bool report_refusal(const RollbackOutlook& outlook, const std::string& installed) {
  const BackupRecord& step = outlook.step;
  switch (outlook.kind) {
    case RollbackKind::undo:
    case RollbackKind::finish:
      return true;
    case RollbackKind::step_interrupted:
      report(MSG_ERROR,
             "An interrupted update step is recorded in progress.upd: run the update again "
             "before rolling back");
      return false;
    case RollbackKind::marker_unreadable:
      report(MSG_ERROR, "Could not read %s", kRollbackMarker);
      return false;
    case RollbackKind::marker_elsewhere:
      report(MSG_ERROR, "%s names the step %s -> %s, but the installed revision is %s",
             kRollbackMarker, step.from.c_str(), step.to.c_str(), installed.c_str());
      return false;
    case RollbackKind::no_record:
      report(MSG_ERROR, "No complete backup record leads to revision %s: nothing to roll back",
             installed.c_str());
      return false;
    case RollbackKind::several_records:
      // This kind is set only after at least two directories were collected, so indexes 0 and 1
      // exist.
      report(MSG_ERROR, "More than one backup record leads to revision %s (%s and %s)",
             installed.c_str(), outlook.record_dirs[0].c_str(), outlook.record_dirs[1].c_str());
      return false;
  }
  return false;
}

}  // namespace

RollbackOutlook rollback_outlook(const std::string& directory, const std::string& installed) {
  RollbackOutlook outlook;
  // Tested before the marker, so a cut-off update step refuses the rollback even when a marker is
  // present too.
  if (exists_here(directory + "/" + kProgressFile)) {
    outlook.kind = RollbackKind::step_interrupted;
    return outlook;
  }
  // -1 is a marker that cannot be read and 1 one that was read into `outlook.step`; with any other
  // result the marker plays no part below.
  int marker = read_step_marker(directory + "/" + kRollbackMarker, outlook.step);
  if (marker == -1) {
    outlook.kind = RollbackKind::marker_unreadable;
    return outlook;
  }
  // Must come before the test against `to`: with 1.1 installed, a marker 1.1 -> 1.2 means that
  // step is already undone, yet its `to` differs and the next test would call it marker_elsewhere.
  if (marker == 1 && installed == outlook.step.from) {
    outlook.kind = RollbackKind::finish;
    return outlook;
  }
  if (marker == 1 && installed != outlook.step.to) {
    outlook.kind = RollbackKind::marker_elsewhere;
    return outlook;
  }
  // Set before the records are searched, so it stays true even when the outcome is no_record or
  // several_records.
  outlook.resuming = marker == 1;
  std::vector<StepBackup> found = find_records_leading_to(directory, installed);
  for (const StepBackup& backup : found) outlook.record_dirs.push_back(backup.dir);
  if (found.size() != 1) {
    outlook.kind = found.empty() ? RollbackKind::no_record : RollbackKind::several_records;
    return outlook;
  }
  outlook.kind = RollbackKind::undo;
  // The step now comes from the backup record, replacing what the marker put there, so step and
  // backup_dir belong together.
  outlook.step = found[0].record;
  outlook.backup_dir = found[0].dir;
  return outlook;
}

bool rollback_possible(const RollbackOutlook& outlook) {
  return outlook.kind == RollbackKind::undo || outlook.kind == RollbackKind::finish;
}

int roll_back(bool dry_run) {
  UniqueFd lock;
  if (dry_run) {
    // A dry run changes nothing, so it takes no lasting lock and only refuses while an update is
    // at work.
    if (update_running()) {
      report(MSG_ERROR, "Another update is running");
      report_lock_holder();
      return 1;
    }
  } else {
    // `lock` is declared outside this block so that it is held until roll_back returns.
    lock = acquire_install_lock();
    if (!lock) return 1;
  }
  std::optional<std::string> installed = revision_to_roll_back();
  if (!installed) return 1;
  const RollbackOutlook outlook = rollback_outlook(".", *installed);
  // Refused ahead of the clean-up below, so that nothing is removed while an update step is still
  // pending.
  if (outlook.kind == RollbackKind::step_interrupted) {
    report_refusal(outlook, *installed);
    return 1;
  }
  if (!dry_run) {
    // Done only with the lock held; a dry run skips it.
    remove_step_marker_leftovers(kRollbackMarker);
    remove_revision_leftovers();
  }
  // An O_PATH descriptor cannot be read; it serves as the fixed starting directory for the path
  // operations of the plan check and the actions.
  UniqueFd installation(::open(".", O_PATH | O_DIRECTORY | O_CLOEXEC));
  if (!installation) {
    report(MSG_ERROR, "Could not open the installation directory: %s", std::strerror(errno));
    return 1;
  }
  if (outlook.kind == RollbackKind::finish) {
    const BackupRecord& unfinished = outlook.step;
    // Only the clean-up was left when the last attempt ended.
    tell((dry_run ? "Would finish" : "Finishing") + std::string(" the rollback of the step ") +
         unfinished.from + " -> " + unfinished.to);
    if (dry_run) return 0;
    if (finish_rollback(installation.get(), unfinished) != 0) return 1;
    tell("Current version is " + previous_version(unfinished));
    return 0;
  }
  if (outlook.resuming) tell("Resuming an interrupted rollback");
  if (!report_refusal(outlook, *installed)) return 1;

  const RollbackPlan plan = plan_rollback(outlook.backup_dir, outlook.step);
  // The whole plan is checked before carry_out writes the marker or touches a file, so a faulty
  // backup is refused before the first path is restored.
  if (std::optional<std::string> fault = plan_fault(installation.get(), plan)) {
    report(MSG_ERROR, "%s: nothing changed", fault->c_str());
    return 1;
  }
  show_plan(plan, dry_run);
  if (dry_run) {
    show_update_program_note(plan);
    tell("Dry run: nothing changed; the current version would be " + previous_version(plan.record));
    return 0;
  }
  if (carry_out(installation.get(), plan) != 0) {
    tell("Rollback not finished: run it again to finish it");
    return 1;
  }
  show_update_program_note(plan);
  tell("Current version is " + previous_version(plan.record));
  return 0;
}
