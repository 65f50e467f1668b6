// What the viewer makes of the bytes that arrive on the link from the
// updater: the frames reassembled (report/frame_decoder.h), each shown as
// the updater's console would show it (or as --quiet does), written to the
// viewer's log, and what they tell of the run kept for its exit status. A
// stream that breaks is said once; what follows the break is dropped.
// Nothing here waits or touches a process: the event loop feeds it.
#pragma once

#include <unistd.h>

#include <cstddef>
#include <optional>
#include <string>

#include "quiet_view.h"
#include "report/frame_decoder.h"
#include "view_renderer.h"

// Where a LinkView writes; the log is left out when it is -1.
struct LinkOutputs {
  int screen = STDOUT_FILENO;
  int diagnostics = STDERR_FILENO;
  int log = -1;
};

class LinkView {
 public:
  LinkView(const ViewOptions& options, bool quiet, LinkOutputs outputs)
      : renderer_(options),
        quiet_(quiet ? std::optional<QuietView>(QuietView()) : std::nullopt),
        outputs_(outputs) {}

  // The next `size` bytes of the link, however the stream was cut into reads.
  void take(const char* data, std::size_t size);

  // The updater closed the link: a frame cut short breaks the stream.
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

 private:
  void show(const Frame& frame);
  void say_broken();
  void write_log(int kind, const std::string& text);

  ViewRenderer renderer_;
  std::optional<QuietView> quiet_;
  LinkOutputs outputs_;
  FrameDecoder decoder_;
  bool error_reported_ = false;
  bool stream_broken_ = false;
};
