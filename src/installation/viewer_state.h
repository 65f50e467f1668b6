// The viewer's own state file in the installation (kViewerStateFile): what
// its last update run and its last look ahead found, kept so that --status
// and monitoring can tell a host that stalled from one that is merely idle.
// One "key value" line per item, each key at most once, in any order:
//   last_run TIME          the end of the last update run (Unix seconds)
//   last_success TIME      the end of the last update run that succeeded
//   outcome WORD           how that run ended: success, failed, unknown-revision
//   revision REV           the installed revision when the record was made
//   unknown_revision 0|1   whether REV was missing from the last index seen
//   pending_checked TIME   when the steps still pending were last counted
//   pending_steps N, pending_bytes N   what was pending then
//   started TIME           the start of an update run whose end is not
//                          recorded yet: one that runs, or one that was
//                          killed (a service's start timeout) and failed
//   phased_from REV, phased_to REV   the step this host was not yet in
//                          (revision/phase.h) when the steps were counted
//   phased_percent N       its published share
//   phased_position N      this host's position, in hundredths of a percent
//                          (none: the host has no identity)
//   phased_joins_at N      the share at which this host takes it
// It is written whole under a temporary name and renamed into place; a file
// that breaks any rule is read as no record at all.
#pragma once

#include <optional>
#include <string>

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
  std::optional<long long> started;
  std::optional<std::string> phased_from;
  std::optional<std::string> phased_to;
  std::optional<long long> phased_percent;
  std::optional<long long> phased_position;
  std::optional<long long> phased_joins_at;
};

// The record as it stands for a reader when no update run is under way
// (`running` false): a run that started and never recorded its end ended
// at its start as far as anyone can tell, and failed.
ViewerState settled_viewer_state(ViewerState state, bool running);

// The word of `verdict` in the file ("success", "failed", "unknown-revision").
const char* run_verdict_word(RunVerdict verdict);

// The state in `text`, or nothing when a line is not "key value" with a
// known key, a key comes twice, a number is not plain decimal digits, a
// word is not one of its kind, or the text does not end in a line end.
std::optional<ViewerState> parse_viewer_state(const std::string& text);

// The file's text for `state` (the items it has, in the order above).
std::string format_viewer_state(const ViewerState& state);

// The record of the installation in `directory`: an empty state when there
// is none or it is unusable.
ViewerState read_viewer_state(const std::string& directory);

// Replaces the record of the installation in `directory`. 0, or -1 with
// errno set.
int write_viewer_state(const std::string& directory, const ViewerState& state);
