// Undoing one step from its backup record: the plan (which saved copies go
// back, which added paths go), the checks made before anything changes, and
// the two actions, each of which can be repeated after a kill. The viewer's
// rollback undoes an installed step with them; the install run backs a
// failed step out with them, so both put the same files back the same way.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "update/backup_record.h"

// What undoing one step does: the saved copies put back and the added paths
// removed.
struct RollbackPlan {
  std::string backup_dir;  // "backup/<starting revision cut to 30>"
  BackupRecord record;
  std::vector<std::string> restore;  // saved paths, database files included
  std::vector<std::string> remove;   // added paths, and a database the step created
  bool had_update_program = false;   // the step brought "<to>.exe"
};

// The plan for undoing the step of `record`, whose backup is `backup_dir`.
// A step that merged database files (".vdb") into a database it found
// missing (none saved) created it: the database files are removed then.
RollbackPlan plan_rollback(const std::string& backup_dir, const BackupRecord& record);

// The first path of the plan that no installed file can have (empty,
// absolute, with a ".." component or a "%"), or nullopt.
std::optional<std::string> unsafe_plan_path(const RollbackPlan& plan);

// Why the plan cannot be carried out in the installation `installation`
// (a directory descriptor), or nullopt: an unsafe path, a saved copy
// missing, a path that leads out of the installation.
std::optional<std::string> plan_fault(int installation, const RollbackPlan& plan);

// Puts the saved copy `saved_path` back at `path`, both beneath
// `installation`: written beside the target under a fixed temporary name
// ("<name>%rollback", so a rerun after a kill writes the same name again)
// with the copy's data, owner and mode (`whole_mode` where the record keeps
// one: the copy of a set-id file lacks those bits), synced, renamed over
// the target. 0, or -1 with errno set.
int restore_saved_copy(int installation, const std::string& saved_path, const std::string& path,
                       std::optional<unsigned> whole_mode = std::nullopt);

// Removes the added file `path` (gone already is fine) and the directories
// that only it kept, also those a killed run left empty. 0, or -1.
int remove_added_path(int installation, const std::string& path);

// Removes the directory `path` beneath the installation when it is empty.
// True when it is gone, also when it or a directory above it was gone
// already.
bool remove_empty_directory(int installation, const std::string& path);

// A step marker (the rollback's, the back-out's) names the step being
// undone, as a backup record's heading without its lists, so that a kill
// in the middle is finished by the next run.
// Writes the marker `path` for the step of `record`: 0, or -1.
int write_step_marker(const std::string& path, const BackupRecord& record);

// The step of the marker `path`: 1 (in `step`), 0 no marker, -1 unreadable.
int read_step_marker(const std::string& path, BackupRecord& step);

// Removes what a killed write of the marker `name` left beside it in the
// working directory.
void remove_step_marker_leftovers(const std::string& name);
