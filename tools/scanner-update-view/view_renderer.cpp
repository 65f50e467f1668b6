/*
 * Turns the updater's frames, one at a time, into text for standard output, remembering the
 * current transfer between calls. A percentage goes to show_progress, which opens or continues
 * that transfer and draws it as a live bar or as plain lines; a frame of another kind first closes
 * the bar and is then rendered as a console line. An announced file name waits in next_label_
 * until the first percentage takes it. Nothing is written here: the caller must write the returned
 * strings in order, and call close_bar at the end, since a live bar leaves its line open.
 */
#include "view_renderer.h"

#include <cstdlib>

#include "report/report.h"
#include "report/terminal_text.h"

namespace {

constexpr const char* kErrorColour = "\x1b[1;31m";
constexpr const char* kNormalColour = "\x1b[0m";

}  // namespace

std::optional<AnnouncedFile> announced_file(const std::string& text) {
  static const std::string prefix = "Getting update file ";
  if (text.compare(0, prefix.size(), prefix) != 0 || text.size() == prefix.size()) {
    return std::nullopt;
  }
  AnnouncedFile file;
  file.label = text.substr(prefix.size());
  static const std::string suffix = " bytes)";
  std::size_t open = file.label.rfind(" (");
  if (open != std::string::npos && file.label.size() > suffix.size() &&
      file.label.compare(file.label.size() - suffix.size(), suffix.size(), suffix) == 0) {
    // For "u-2.zip (4000 bytes)" the label has 20 characters and `open` is 7, so 20 - 7 - 7 - 2 =
    // 4 characters are taken from position 9: "4000". The suffix holds no "(", so the last " ("
    // ends before it and the length cannot wrap below zero.
    std::string number = file.label.substr(open + 2, file.label.size() - suffix.size() - open - 2);
    char* end = nullptr;
    long long size = std::strtoll(number.c_str(), &end, 10);
    if (!number.empty() && *end == '\0' && size > 0) file.size = size;
  }
  return file;
}

std::string ViewRenderer::show(const Frame& frame, double now) {
  if (frame.kind == MSG_PROGRESS) return show_progress(frame.text, now);
  std::string output = close_bar();
  // An announcement serves only percentages that follow it directly; a message in between discards
  // it.
  next_label_.clear();
  next_size_ = 0;
  if (frame.kind == MSG_VERBOSE) {
    // Noted whether or not verbose messages are shown, so the bar has its label in a quiet view
    // too.
    if (std::optional<AnnouncedFile> file = announced_file(frame.text)) {
      next_label_ = file->label;
      next_size_ = file->size;
    }
  }
  return output + show_message(frame);
}

std::string ViewRenderer::show_message(const Frame& frame) {
  // Must come before the colour is added, because the colour codes are themselves control
  // sequences.
  std::string text = options_.terminal ? printable_for_terminal(frame.text) : frame.text;
  std::string rendered = render_console(frame.kind, text, options_.verbose, "");
  if (frame.kind == MSG_ERROR && options_.colour && !rendered.empty()) {
    rendered.pop_back();  // the newline: the colour ends before it
    rendered = kErrorColour + rendered + kNormalColour + "\n";
  }
  return rendered;
}

std::string ViewRenderer::show_progress(const std::string& text, double now) {
  char* end = nullptr;
  long percent = std::strtol(text.c_str(), &end, 10);
  // An empty text needs its own test, since strtol would give 0 with `end` at the terminator. A
  // dropped text leaves the current bar open.
  if (text.empty() || *end != '\0' || percent < 0 || percent > 100) return std::string();

  std::string output;
  // Strictly lower: a repeated 100 continues the transfer, while 100 followed by 3 ends it.
  if (transfer_ && percent < transfer_->progress.percent()) output = close_bar();
  if (!transfer_) {
    // The announcement names one transfer only.
    std::string label = options_.terminal ? printable_for_terminal(next_label_) : next_label_;
    transfer_ = Transfer{label, TransferProgress(next_size_)};
    next_label_.clear();
    next_size_ = 0;
  }
  transfer_->progress.update(static_cast<int>(percent), now);
  output += options_.terminal ? draw_bar(*transfer_) : plain_progress_line(*transfer_);
  return output;
}

std::string ViewRenderer::draw_bar(Transfer& transfer) {
  // The updater repeats a percentage after every read; the line changes
  // only with the percentage.
  int percent = transfer.progress.percent();
  // The start value -1 lets a bar at 0 be drawn as well.
  if (percent == transfer.last_drawn_percent) return std::string();
  transfer.last_drawn_percent = percent;
  ProgressLine line{transfer.label, percent, transfer.progress.bytes_per_second(),
                    transfer.progress.seconds_left()};
  // Back to the start of the line, the bar, then clear what an earlier,
  // longer bar left behind.
  return "\r" + format_progress_line(line, options_.width) + "\x1b[K";
}

std::string ViewRenderer::plain_progress_line(Transfer& transfer) {
  // Integer division rounds down to a quarter: 30 gives 25 and 99 gives 75. A jump from 60 to 100
  // prints 100 alone, without a line for 75.
  int quarter = transfer.progress.percent() / 25 * 25;
  if (quarter == 0 || quarter <= transfer.last_drawn_percent) return std::string();
  transfer.last_drawn_percent = quarter;
  std::string line = "Progress: " + std::to_string(quarter) + "%";
  if (!transfer.label.empty()) line += " of " + transfer.label;
  return line + "\n";
}

std::string ViewRenderer::close_bar() {
  // Read before the reset below discards the transfer. Plain lines already end in a newline and
  // need no closing one.
  bool drawn = transfer_ && options_.terminal && transfer_->last_drawn_percent >= 0;
  transfer_.reset();
  return drawn ? "\n" : std::string();
}
