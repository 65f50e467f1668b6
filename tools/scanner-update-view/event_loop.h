// The viewer's run of the updater: it listens on 127.0.0.1, starts the
// updater with "-i PORT" so that the updater connects back, and follows the
// run to its end in one thread with one poll loop over three descriptors:
// the listening socket until the updater has connected, then the link; and
// a signalfd that carries the child's end, interrupts to pass on, and
// terminal resizes. Only a connection held by the child is taken as its
// link (peer_process.h). What arrives on the link goes to a LinkView.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "base/unique_fd.h"
#include "link_view.h"
#include "view_command.h"
#include "view_renderer.h"

// Exit status when the updater cannot be started at all, as a shell gives it.
inline constexpr int kCannotRun = 127;

// Runs `updater` with `arguments` ("-i PORT" put before them) as `command`
// asks (-v, --quiet; `log` the open --log file, or -1) and follows it
// to its end; a `password` goes to the updater's standard input. What the
// link told of the run is left in `trace`. The exit
// status of the viewer: that of the run (view_exit_status), or 128 + the
// signal after passing an interrupt on to the updater.
int follow_updater(const ViewCommand& command, int log, const std::string& updater,
                   const std::vector<std::string>& arguments,
                   const std::optional<std::string>& password, RunTrace& trace);

// How standard output shows messages: a live bar and colour on a terminal,
// the verbose steps when `verbose`.
ViewOptions console_view_options(bool verbose);
