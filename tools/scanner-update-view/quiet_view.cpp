#include "quiet_view.h"

#include "report/report.h"
#include "view_command.h"

bool QuietView::shows_now(const Frame& frame) {
  // Progress, the verbose steps, file lists and notes are the running
  // commentary, never a closing line.
  if (frame.kind == MSG_PROGRESS || frame.kind == MSG_VERBOSE || frame.kind == MSG_FILE ||
      frame.kind == MSG_COMMENT) {
    return false;
  }
  last_ = frame;
  // Warnings name what needs a person even when the run went well (a
  // mirror behind the others, a wait before a retry).
  last_shown_ =
      (frame.kind == MSG_ERROR && !nothing_to_do_message(frame.text)) || frame.kind == MSG_WARNING;
  return last_shown_;
}

std::optional<Frame> QuietView::closing_line(bool run_failed) const {
  if (!run_failed || !last_ || last_shown_) return std::nullopt;
  return last_;
}
