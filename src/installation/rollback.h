// The viewer's rollback (--rollback): undoes the last installed step from
// its backup. The backup record of the step that reached the installed
// revision names the files saved before the step and the files it added;
// under the installation lock the saved files are put back with their modes
// and owners, the added files removed, the database files put back, and the
// previous revision written into current.rev, last. What an update program
// did cannot be undone, and the rollback says so.
//
// A kill at any moment leaves a state from which running it again finishes:
// the marker file ".scanner-update.rollback" names the step being undone
// from before the first change until after the last. While it names a step
// whose target is the installed revision, the rollback is done again from
// the start (every action can be repeated); once current.rev holds the
// step's starting revision only the step's backup directory is left to
// remove, and the marker goes last.
#pragma once

#include <optional>
#include <string>
#include <vector>

// kRollbackMarker, step_backup_dir and the other names of the layout.
#include "base/installation_layout.h"
#include "update/backup_record.h"
// RollbackPlan, plan_rollback and unsafe_plan_path: undoing one step.
#include "update/step_undo.h"

// What a rollback would do now, or why it would refuse (the refusals that
// the installation's files decide; a running update and a faulty backup
// are found when it runs).
enum class RollbackKind {
  undo,               // undo `step`, whose record is in `backup_dir`
  finish,             // only the clean-up after undoing `step` is left
  step_interrupted,   // progress.upd names an update step that was cut off
  marker_unreadable,  // the marker is there but cannot be read
  marker_elsewhere,   // the marker's `step` neither leads to nor from the installed revision
  no_record,          // no complete backup record leads to the installed revision
  several_records,    // more than one does, in `record_dirs`
};

struct RollbackOutlook {
  RollbackKind kind = RollbackKind::no_record;
  // The marker names the step that led to the installed revision: a rollback
  // of it was interrupted and is done again from the start.
  bool resuming = false;
  BackupRecord step;
  std::string backup_dir;
  std::vector<std::string> record_dirs;
};

// The outlook in the installation at `directory` whose installed revision
// is `installed`, from its files alone (nothing written, no lock taken).
// --rollback acts on it and --status shows it, so that both agree.
RollbackOutlook rollback_outlook(const std::string& directory, const std::string& installed);

// True when a rollback (or the rest of an interrupted one) can be run.
bool rollback_possible(const RollbackOutlook& outlook);

// The whole rollback in the installation directory (the working directory);
// with `dry_run` it shows the same and changes nothing. Refusals and
// failures are reported as MSG_ERROR. The exit status: 0 or 1.
int roll_back(bool dry_run);
