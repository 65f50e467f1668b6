// Everything the viewer tells a monitoring system about an installation,
// gathered in one place so that --status (for people), --status --json and
// --pending --json (one JSON object) and --metrics (Prometheus text for the
// node exporter's textfile collector) always agree: the installation's own
// files (installation_status.h), the viewer's record of its last run and
// look ahead (viewer_state.h), the space backup/ and tmp/ take, the trusted
// keys and the expiry of the last fetched index, and whether the installed
// revision is one the repository's index knows.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "installation/hold.h"
#include "installation/installation_status.h"
#include "installation/json_writer.h"
#include "installation/viewer_state.h"

struct InstallationFacts {
  std::string directory;
  InstallationStatus status;
  ViewerState state;
  long long backup_bytes = 0;                // the files below backup/
  long long backup_disk_bytes = 0;           // allocated to backup/, as du counts it
  long long tmp_bytes = 0;                   // the files below tmp/
  long long tmp_disk_bytes = 0;              // allocated to tmp/, as du counts it
  long long backups = 0;                     // the step directories in backup/
  std::optional<std::string> oldest_backup;  // its name (the step's start revision)
  std::optional<long long> oldest_backup_time;
  bool signed_installation = false;
  std::vector<std::string> trusted_key_ids;  // as minisign shows them
  std::optional<std::string> key_problem;    // why the keys cannot be read
  std::optional<long long> index_expiry;     // "#expires" of update.rev
  bool unknown_revision = false;
  // With an unknown revision: where the last fetched index starts
  // (unknown_revision.h), when it can be read.
  std::optional<std::string> index_starts;
  std::optional<Hold> hold;      // the installation is held (hold.h)
  bool hold_unreadable = false;  // a hold file that is no whole hold
  // The figures of backup/ and tmp/ come from the viewer's record (its
  // summary of them): backup/ is closed to the account asking.
  bool work_dirs_from_summary = false;
  bool rollback_interrupted = false;  // the rollback marker is there
  // What could not be read, so that no verdict on the installation's health
  // can be given (the viewer's record or the installed revision unreadable).
  std::vector<std::string> unreadable;
  // Why steps are held back from this installation (a failed check, a hold
  // set by an administrator), one reason each; take_held_back fills it.
  std::vector<std::string> held_back;
};

// The reasons steps are held back from the installation in `directory`,
// from its records: a hold (hold.h), or a hold file that cannot be read.
std::vector<std::string> take_held_back(const std::string& directory);

// Measures backup/ and tmp/ of the installation in `directory`. False when
// backup/ cannot be read (it is closed to this account).
bool measure_work_dirs(const std::string& directory, WorkDirUse& use);

// Measures backup/ and tmp/ into `state`'s summary of them (left as it
// was when backup/ cannot be read).
void summarise_work_dirs(const std::string& directory, ViewerState& state);

// Gathers the facts of the installation in `directory`. Whether the
// installed revision is unknown comes from the viewer's record when it was
// made for the revision installed now, else from the installation's
// update.rev.
InstallationFacts gather_installation_facts(const std::string& directory);

// The facts as one JSON object (a line).
std::string facts_json(const InstallationFacts& facts);

// The same object, for a caller that adds members of its own.
JsonObject facts_json_object(const InstallationFacts& facts);

// The facts as Prometheus text exposition.
std::string facts_metrics(const InstallationFacts& facts);

// The lines --status adds after the installation's own: backups, scratch
// space, last run and success, pending steps, trusted keys and index expiry
// (signed installations), an unknown revision.
std::string facts_report(const InstallationFacts& facts);

// Writes facts_metrics to `path` under a temporary name beside it, then
// renamed over it. A `path` written "-FILE" names FILE and is skipped,
// silently, when FILE's directory does not exist (the node exporter is
// not installed). 0, or -1 with errno set.
int write_metrics_file(const std::string& path, const InstallationFacts& facts);

// The metrics path `path` as given on a command line ("FILE" or "-FILE"),
// with a relative FILE taken against `directory` (the caller's working
// directory), so that it names the same file whatever directory the
// program works in later.
std::string metrics_path_against(const std::string& path, const std::string& directory);
