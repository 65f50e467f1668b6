#include "link_view.h"

#include <ctime>
#include <utility>
#include <vector>

#include "report/report.h"
#include "report/terminal_text.h"
#include "source/mirror_source.h"
#include "view_command.h"
#include "viewer_text.h"

namespace {

// Seconds on the monotonic clock, for the pace of the progress bar.
double monotonic_seconds() {
  timespec now{};
  ::clock_gettime(CLOCK_MONOTONIC, &now);
  return static_cast<double>(now.tv_sec) + static_cast<double>(now.tv_nsec) / 1e9;
}

// The journal priority of a message from the updater.
Priority priority_of(const Frame& frame) {
  if (frame.kind == MSG_ERROR) {
    return nothing_to_do_message(frame.text) ? Priority::info : Priority::error;
  }
  if (is_warning(frame)) return Priority::warning;
  return Priority::info;
}

}  // namespace

std::string iso_timestamp_prefix(std::time_t when) {
  std::tm local{};
  char text[40];
  if (::localtime_r(&when, &local) == nullptr ||
      std::strftime(text, sizeof text, "%Y-%m-%dT%H:%M:%S%z: ", &local) == 0) {
    return std::string();
  }
  return text;
}

void write_log_line(int log, int kind, const std::string& text) {
  if (log < 0) return;
  write_text(log, render_console(kind, terminal_safe_text(text), true,
                                 iso_timestamp_prefix(std::time(nullptr))));
}

void write_viewer_log_line(int log, const std::string& text) {
  write_log_line(log, MSG_STATUS, std::string(kViewerName) + ": " + text);
}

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
  if (std::optional<std::string> error = std::exchange(awaiting_cause_, std::nullopt)) {
    show_hint(*error, "");
  }
}

void LinkView::close_bar() { write_text(outputs_.screen, renderer_.close_bar()); }

void LinkView::show_closing_line(bool run_failed) {
  if (!quiet_) return;
  if (std::optional<Frame> closing = quiet_->closing_line(run_failed)) {
    write_text(outputs_.screen, renderer_.show(*closing, monotonic_seconds()));
  }
}

void LinkView::show(const Frame& arrived) {
  // The updater announces each wait before a retry as a verbose step; here
  // it is a warning, shown in every mode: a run that waits says so.
  const bool retry_announced =
      arrived.kind == MSG_VERBOSE && arrived.text.starts_with(kRetryAnnouncement);
  const Frame& frame = retry_announced ? Frame{MSG_WARNING, arrived.text} : arrived;
  // The updater sends the cause of a failure right after its error.
  if (std::optional<std::string> error = std::exchange(awaiting_cause_, std::nullopt)) {
    if (frame.kind == MSG_VERBOSE) {
      show_cause(*error, frame.text);
      return;
    }
    show_hint(*error, "");
  }
  trace(frame);
  bool failure = frame.kind == MSG_ERROR && !nothing_to_do_message(frame.text);
  if (failure) error_reported_ = true;
  if (!quiet_ || quiet_->shows_now(frame)) {
    write_text(outputs_.screen, renderer_.show(frame, monotonic_seconds()), priority_of(frame));
  }
  write_log(frame.kind, frame.text);
  if (failure) awaiting_cause_ = frame.text;
}

void LinkView::show_cause(const std::string& error, const std::string& cause) {
  std::string shown =
      context_.installation.empty() ? cause : absolute_cause(cause, context_.installation);
  // Shown whatever the mode: it is part of the error, not a verbose step.
  write_text(outputs_.screen, renderer_.show(Frame{MSG_STATUS, shown}, monotonic_seconds()),
             Priority::error);
  write_log(MSG_VERBOSE, shown);
  show_hint(error, shown);
}

void LinkView::show_hint(const std::string& error, const std::string& cause) {
  if (context_.installation.empty()) return;
  std::optional<std::string> hint = failure_hint(error, cause, context_);
  if (!hint) return;
  close_bar();
  say("hint: " + *hint, outputs_.diagnostics, Priority::info);
  write_log(MSG_STATUS, std::string(kViewerName) + ": hint: " + *hint);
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
  // Rendered as the updater's own log file would hold it, verbose steps
  // included; repository text in it is made terminal-safe, as there.
  write_log_line(outputs_.log, kind, text);
}

void LinkView::trace(const Frame& frame) {
  if (frame.kind == MSG_STATUS && frame.text == "Getting update index")
    trace_.index_requested = true;
  if (frame.kind == MSG_STATUS && run_summary_message(frame.text)) trace_.summary = frame.text;
  if (is_warning(frame)) trace_.warnings.push_back(frame.text);
}
