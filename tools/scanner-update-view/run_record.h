// What the viewer does when an update run or a look ahead has ended: it
// checks that the installed revision is one the fetched index knows (a
// finished run that stands on an unknown revision is warned of and ends
// as failed), records the outcome in its state file (viewer_state.h) with
// what each mirror of a mirror list did (mirror_outcomes.h), closes the
// run's --log with a line that tells how it ended, and writes the
// installation's facts for monitoring when --metrics asks
// (installation_facts.h).
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "installation/viewer_state.h"
#include "link_view.h"
#include "pending.h"

// What the viewer saw of an update run besides its status.
struct RunSeen {
  RunTrace trace;                       // what the link told
  std::vector<std::string> arguments;   // the updater's arguments
  int log = -1;                         // the open --log file, or -1
  std::optional<std::string> log_file;  // its path, made absolute
};

// The line the viewer adds at the end of the log of an install run that
// ended `verdict`, when the updater's own last `summary` ("Update
// finished.  Current version is ..." or "Update failed.  ...") does not
// tell that end (the run ended before its summary, or on a revision the
// index does not know); `installed` is the revision installed now.
// Nothing when the summary tells the truth.
std::optional<std::string> closing_log_line(RunVerdict verdict,
                                            const std::optional<std::string>& summary,
                                            const std::optional<std::string>& installed);

// Before an install run of the updater for the installation in
// `directory`, starting at `now`: the record says a run started, so that
// a run killed before its end (a service's start timeout) reads as failed.
void record_run_start(const std::string& directory, long long now);

// After a run of the updater for the installation in `directory` that
// ended with the viewer status `status`; `now` is the run's end. Only an
// `install` run (not a retrieve-only run or a signature listing) is checked,
// recorded and given a closing line in the log (its warning of an unknown
// revision logged too); the metrics are written after any. The viewer's
// final status: 1 instead of 0 for an unknown revision or metrics that
// could not be written.
// `started` is when the run began (for its duration); a failed run's
// record follows the index when the run got it (its closing line
// arrived); with `verbose` the warning of an unknown revision names where
// the index starts.
int record_update_run(const std::string& directory, int status, long long started, long long now,
                      const std::optional<std::string>& metrics_file, bool install,
                      const RunSeen& seen, bool verbose = false);

// After a look ahead that ended with `status` and found `findings`; with
// `json` the facts are printed as one JSON object. The final status, as
// for record_update_run.
int record_pending_check(const std::string& directory, int status, long long now,
                         const PendingFindings& findings,
                         const std::optional<std::string>& metrics_file, bool json);

// After --rollback or --prune changed the installation in `directory`, when
// the viewer keeps a record there: its summary of backup/ and tmp/
// rewritten, and the metrics file that the last
// update run wrote (recorded in the viewer's state) written again, so that
// monitoring sees the change now rather than after the next run. 0, or 1
// when the metrics could not be written.
int record_installation_change(const std::string& directory);
