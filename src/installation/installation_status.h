// What `scanner-update-view --status` tells about an installation, read from
// its files alone (no network, nothing written, the lock not taken): the
// installed revision (current.rev), a step whose installation was cut off
// (progress.upd, which only survives an updater that ended mid-step),
// whether an update holds the installation lock now (looked up in the
// system's lock table, so that a run starting meanwhile is never turned
// away), and what a rollback would do (rollback.h): undo the step that
// reached the installed revision, whose backup is complete
// (backup/<dir>/%backup-record), finish an interrupted rollback, or refuse.
#pragma once

#include <optional>
#include <string>

#include "installation/rollback.h"
#include "revision/revision_file.h"

enum class LockState { free, held, unknown };

struct InstallationStatus {
  std::optional<std::string> installed;  // nothing: current.rev missing or unusable
  std::optional<RevisionRecord> step;    // the step named by progress.upd
  bool step_unreadable = false;          // progress.upd there but not a step line
  LockState lock = LockState::free;
  std::optional<RollbackOutlook> rollback;  // nothing: the installed revision is unknown
  // The full image the installed revision was last reached from, followed
  // back through the backup records (nothing: no image, or its record gone).
  std::optional<BackupRecord> last_image;
};

// The record of the full image that the installation at `directory` last
// took on its way to `installed`: the records leading there are followed
// back, one at a time, until an image's; nothing when a revision has no
// single record leading to it first.
std::optional<BackupRecord> last_full_image(const std::string& directory,
                                            const std::string& installed);

// Reads the status of the installation in `directory`.
InstallationStatus read_installation_status(const std::string& directory);

// Whether the lock file at `path` is locked now by any process, from
// /proc/locks; `locks` stands in for that file's text in tests.
LockState lock_state(const std::string& path, const std::optional<std::string>& locks = {});

// The report, one "Name: value" line per item; `directory` names the
// installation.
std::string status_report(const std::string& directory, const InstallationStatus& status);

// 0 when the installation is sound: a known installed revision and no cut-off
// step (a step in progress while an update runs is sound); otherwise 1.
int status_exit(const InstallationStatus& status);
