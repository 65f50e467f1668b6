// The viewer's own state file in the installation (kViewerStateFile): what
// its last update run and its last look ahead found, kept so that --status
// and monitoring can tell a host that stalled from one that is merely idle.
// One "key value" line per item, each key but mirror_up at most once, in
// any order:
//   last_run TIME          the end of the last update run (Unix seconds)
//   last_success TIME      the end of the last update run that succeeded
//   outcome WORD           how that run ended: success, failed, unknown-revision
//   revision REV           the installed revision when the record was made
//   unknown_revision 0|1   whether REV was missing from the last index seen
//   pending_checked TIME   when the steps still pending were last counted
//   pending_steps N, pending_bytes N   what was pending then
//   failed_runs N          update runs in a row that did not succeed
//   last_duration N        seconds the last update run took
//   metrics_file PATH      the --metrics file the last run wrote (the rest
//                          of the line), which --rollback and --prune refresh
//   backups N, backup_bytes N, backup_disk_bytes N, tmp_bytes N,
//   tmp_disk_bytes N, oldest_backup_time TIME, oldest_backup NAME
//                          what backup/ and tmp/ held after the last action
//                          that changed them (run, rollback, pruning): read
//                          by --status when backup/ is closed to it
//   started TIME           the start of an update run whose end is not
//                          recorded yet: one that runs, or one that was
//                          killed (a service's start timeout) and failed
//   phased_from REV, phased_to REV   the step this host was not yet in
//                          (revision/phase.h) when the steps were counted
//   phased_percent N       its published share
//   phased_position N      this host's position, in hundredths of a percent
//                          (none: the host has no identity)
//   phased_joins_at N      the share at which this host takes it
//   log_file PATH          the --log file of the last run that had one (the
//                          rest of the line), to which --prune adds its lines
//   mirror_up 0|1 NAME     one line per repository of the last run's mirror
//                          list ("mirrors FILE"), in list order, NAME (the
//                          rest of the line) without any login: 1 when it
//                          served what the run asked of it, 0 when it failed
//                          or served what the run refused; none when the
//                          last run had no list or never asked for an index
// It is written whole under a temporary name and renamed into place; a file
// that breaks any rule is read as no record at all.
#pragma once

#include <optional>
#include <string>
#include <vector>

// What backup/ and tmp/ take: the sizes of their files, and the space the
// file system gives them (st_blocks, directories included, a file with
// several links counted once), which is what a full disk is made of.
struct WorkDirUse {
  long long backup_bytes = 0;                // the sizes of the files below backup/
  long long backup_disk_bytes = 0;           // allocated to backup/ and everything below
  long long tmp_bytes = 0;                   // the sizes of the files below tmp/
  long long tmp_disk_bytes = 0;              // allocated to tmp/ and everything below
  long long backups = 0;                     // the step directories in backup/
  std::optional<std::string> oldest_backup;  // its name (the step's start revision)
  std::optional<long long> oldest_backup_time;
};

// What one repository of a mirror list did in the last update run.
struct MirrorOutcome {
  std::string name;  // as the metrics name it: its words without any login
  bool up = false;   // it served what the run asked of it
  bool operator==(const MirrorOutcome&) const = default;
};

// How an update run seen by the viewer ended.
enum class RunVerdict { success, failed, unknown_revision };

struct ViewerState {
  std::optional<long long> last_run;
  std::optional<long long> last_success;
  std::optional<RunVerdict> outcome;
  std::optional<std::string> revision;
  std::optional<bool> unknown_revision;
  std::optional<long long> pending_checked;
  std::optional<long long> pending_steps;
  std::optional<long long> pending_bytes;
  std::optional<long long> failed_runs;
  std::optional<long long> last_duration;
  std::optional<std::string> metrics_file;
  std::optional<WorkDirUse> work_dirs;  // all of its counts, or none
  std::optional<long long> started;
  std::optional<std::string> phased_from;
  std::optional<std::string> phased_to;
  std::optional<long long> phased_percent;
  std::optional<long long> phased_position;
  std::optional<long long> phased_joins_at;
  std::optional<std::string> log_file;
  std::vector<MirrorOutcome> mirrors;
};

// The record as it stands for a reader when no update run is under way
// (`running` false): a run that started and never recorded its end ended
// at its start as far as anyone can tell, and failed.
ViewerState settled_viewer_state(ViewerState state, bool running);

// The word of `verdict` in the file ("success", "failed", "unknown-revision").
const char* run_verdict_word(RunVerdict verdict);

// The state in `text`, or nothing when a line is not "key value" with a
// known key, a key but mirror_up comes twice, a number is not plain
// decimal digits, a word is not one of its kind, or the text does not end
// in a line end.
std::optional<ViewerState> parse_viewer_state(const std::string& text);

// The file's text for `state` (the items it has, in the order above).
std::string format_viewer_state(const ViewerState& state);

// The record of the installation in `directory`: an empty state when there
// is none or it is unusable.
ViewerState read_viewer_state(const std::string& directory);

// The same, telling a missing record (0, an empty state) from one that is
// there but cannot be read or breaks the rules (-1, an empty state).
int read_viewer_state_checked(const std::string& directory, ViewerState& state);

// Replaces the record of the installation in `directory`. 0, or -1 with
// errno set.
int write_viewer_state(const std::string& directory, const ViewerState& state);
