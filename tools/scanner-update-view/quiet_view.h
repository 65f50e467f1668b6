// What `scanner-update-view --quiet` shows, the cron convention: nothing
// when the run went well; the errors as they arrive, and the run's closing
// line ("Update failed.  Current version is ...") at the end of a run that
// failed. Messages that report a run with nothing to do are not errors here.
// Warnings are shown as they arrive, in a run that went well too: a mirror
// that failed or is behind, a wait before a retry.
#pragma once

#include <optional>

#include "report/frame_decoder.h"

class QuietView {
 public:
  // Whether `frame` is shown as it arrives; it is remembered either way.
  bool shows_now(const Frame& frame);

  // The last message of the run when the run failed and that message was
  // not shown already: its closing line.
  std::optional<Frame> closing_line(bool run_failed) const;

 private:
  std::optional<Frame> last_;
  bool last_shown_ = false;
};
