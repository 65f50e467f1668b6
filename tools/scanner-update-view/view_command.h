// The viewer's command line and exit status: what it takes for itself
// before the updater's arguments, and how the updater's status and the
// messages seen make the status a script can rely on.
#pragma once

#include <optional>
#include <string>
#include <vector>

// What the viewer is asked to do: follow an update run (the default), look
// ahead at the pending steps, or undo the last installed step.
enum class ViewMode { run, pending, rollback };

struct ViewCommand {
  ViewMode mode = ViewMode::run;
  bool dry_run = false;  // with --rollback: show, change nothing
  bool verbose = false;
  std::optional<std::string> log_file;
  std::vector<std::string> updater_arguments;
};

// Reads "[-v] [--log FILE] [--] <updater arguments>" (argv without the
// program name). The viewer's options come first; the first other word, or
// the word after "--", starts the updater's arguments. "--pending" takes the
// repository arguments the same way; "--rollback [--dry-run]" takes none.
// Nothing when an option of the viewer lacks its argument, or the words do
// not fit the mode.
std::optional<ViewCommand> parse_view_command(const std::vector<std::string>& words);

// "usage: ..." for the viewer, with `name` as the program name.
std::string view_usage(const std::string& name);

// How a run went, as far as the exit status is concerned.
struct RunOutcome {
  int wait_status = 0;          // the updater's status as waitpid gave it
  bool connected = false;       // the updater opened the link
  bool error_reported = false;  // a MSG_ERROR arrived
  bool stream_broken = false;   // the frames were malformed or cut
};

// The updater's own status when it is not 0 (128 + the signal when a signal
// ended it); otherwise 1 when the updater never connected, a MSG_ERROR
// arrived or the stream broke; else 0.
int view_exit_status(const RunOutcome& outcome);
