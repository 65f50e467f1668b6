// What the viewer makes of the bytes that arrive on the link from the
// updater: the frames reassembled (report/frame_decoder.h), each shown as
// the updater's console would show it (or as --quiet does), written to the
// viewer's log, and what they tell of the run kept for its exit status. A
// stream that breaks is said once; what follows the break is dropped.
// Nothing here waits or touches a process: the event loop feeds it.
#pragma once

#include <unistd.h>

#include <cstddef>
#include <ctime>
#include <optional>
#include <string>
#include <vector>

#include "cause_lines.h"
#include "quiet_view.h"
#include "report/frame_decoder.h"
#include "view_renderer.h"

// Where a LinkView writes; the log is left out when it is -1.
struct LinkOutputs {
  int screen = STDOUT_FILENO;
  int diagnostics = STDERR_FILENO;
  int log = -1;
};

// What the link told of an update run, kept for the record of the run and
// its log's closing line when the link has ended.
struct RunTrace {
  bool index_requested = false;        // "Getting update index" arrived
  std::optional<std::string> summary;  // the last "Update finished." or "Update failed." line
  std::vector<std::string> warnings;   // the text of each warning, in order
};

class LinkView {
 public:
  // `context` is where the updater runs and with what; without an
  // installation, causes are shown as they come.
  LinkView(const ViewOptions& options, bool quiet, LinkOutputs outputs, FailureContext context = {})
      : renderer_(options),
        quiet_(quiet ? std::optional<QuietView>(QuietView()) : std::nullopt),
        outputs_(outputs),
        context_(std::move(context)) {}

  // The next `size` bytes of the link, however the stream was cut into reads.
  void take(const char* data, std::size_t size);

  // One whole message, from a front end in the viewer's own process.
  void take_message(const Frame& frame) { show(frame); }

  // The updater closed the link (or the viewer's own command ended): a
  // frame cut short breaks the stream; an error still waiting for its cause
  // gets its hint.
  void link_ended();

  // Ends the progress bar being drawn, so that what follows starts on a line
  // of its own.
  void close_bar();

  void set_width(int width) { renderer_.set_width(width); }

  // With --quiet, the run's closing line when the run failed and that line
  // was not shown already.
  void show_closing_line(bool run_failed);

  // A MSG_ERROR arrived that reports a failure (not a run with nothing to do).
  bool error_reported() const { return error_reported_; }
  // The frames were malformed or cut.
  bool stream_broken() const { return stream_broken_; }

  const RunTrace& trace() const { return trace_; }

  // The installation the updater runs for ("" when not known).
  const std::string& installation() const { return context_.installation; }

 private:
  void show(const Frame& frame);
  void show_cause(const std::string& error, const std::string& cause);
  void show_hint(const std::string& error, const std::string& cause);
  void say_broken();
  void write_log(int kind, const std::string& text);
  void trace(const Frame& frame);

  ViewRenderer renderer_;
  std::optional<QuietView> quiet_;
  LinkOutputs outputs_;
  FailureContext context_;
  FrameDecoder decoder_;
  // The last error, until the message after it tells whether it is its cause.
  std::optional<std::string> awaiting_cause_;
  bool error_reported_ = false;
  bool stream_broken_ = false;
  RunTrace trace_;
};

// The --log line prefix for `when`: ISO 8601 local time with its zone,
// "2026-12-14T05:01:02+0000: ".
std::string iso_timestamp_prefix(std::time_t when);

// Writes a message of `kind` to the --log file `log` (nothing when it is
// -1) as the updater's own log would hold it, stamped with the time now,
// verbose steps included, its text made terminal-safe.
void write_log_line(int log, int kind, const std::string& text);

// The viewer's own lines in the log read "scanner-update-view: TEXT".
void write_viewer_log_line(int log, const std::string& text);
