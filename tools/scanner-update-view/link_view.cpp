#include "link_view.h"

#include <ctime>
#include <vector>

#include "report/report.h"
#include "report/terminal_text.h"
#include "view_command.h"
#include "viewer_text.h"

namespace {

// Seconds on the monotonic clock, for the pace of the progress bar.
double monotonic_seconds() {
  timespec now{};
  ::clock_gettime(CLOCK_MONOTONIC, &now);
  return static_cast<double>(now.tv_sec) + static_cast<double>(now.tv_nsec) / 1e9;
}

}  // namespace

void LinkView::take(const char* data, std::size_t size) {
  // After a malformed frame the rest is read and dropped, so that the
  // updater never blocks on a full link.
  if (decoder_.failed()) return;
  std::vector<Frame> frames;
  bool sound = decoder_.feed(data, size, frames);
  for (const Frame& frame : frames) show(frame);
  if (!sound) say_broken();
}

void LinkView::link_ended() {
  bool was_failed = decoder_.failed();
  if (!decoder_.finish() && !was_failed) say_broken();
}

void LinkView::close_bar() { write_text(outputs_.screen, renderer_.close_bar()); }

void LinkView::show_closing_line(bool run_failed) {
  if (!quiet_) return;
  if (std::optional<Frame> closing = quiet_->closing_line(run_failed)) {
    write_text(outputs_.screen, renderer_.show(*closing, monotonic_seconds()));
  }
}

void LinkView::show(const Frame& frame) {
  if (frame.kind == MSG_ERROR && !nothing_to_do_message(frame.text)) error_reported_ = true;
  if (!quiet_ || quiet_->shows_now(frame)) {
    write_text(outputs_.screen, renderer_.show(frame, monotonic_seconds()));
  }
  write_log(frame.kind, frame.text);
}

void LinkView::say_broken() {
  stream_broken_ = true;
  std::string text =
      "broken message stream from " + std::string(kUpdaterName) + ": " + decoder_.error();
  close_bar();
  say(text, outputs_.diagnostics);
  write_log(MSG_ERROR, text);
}

void LinkView::write_log(int kind, const std::string& text) {
  if (outputs_.log < 0) return;
  // Rendered as the updater's own log file would hold it, verbose steps
  // included; repository text in it is made terminal-safe, as there.
  write_text(outputs_.log, render_console(kind, terminal_safe_text(text), true,
                                          timestamp_prefix(std::time(nullptr))));
}
