// Turns the updater's messages into what the viewer writes on its standard
// output: the lines the updater's own console would print, errors
// highlighted on a colour terminal, and the transfer percentages as a live
// progress bar on a terminal or as a few plain lines otherwise.
#pragma once

#include <optional>
#include <string>

#include "progress_bar.h"
#include "report/frame_decoder.h"
#include "report/terminal_text.h"

struct ViewOptions {
  bool terminal = false;  // standard output is a terminal: draw a live bar
  bool colour = false;    // highlight errors
  bool verbose = false;   // show MSG_VERBOSE messages
  int width = 80;         // columns of the terminal
};

class ViewRenderer {
 public:
  explicit ViewRenderer(const ViewOptions& options) : options_(options) {}

  // The output for one message that arrived at `now` (seconds).
  std::string show(const Frame& frame, double now);

  // Ends the bar being drawn, if any, so that what follows starts on a
  // line of its own.
  std::string close_bar();

  void set_width(int width) { options_.width = width; }

 private:
  // One transfer in progress: from its first percentage until a message of
  // another kind, or a percentage lower than the last one, arrives.
  struct Transfer {
    std::string label;
    TransferProgress progress;
    int last_drawn_percent = -1;
  };

  std::string show_progress(const std::string& text, double now);
  std::string draw_bar(Transfer& transfer);
  std::string plain_progress_line(Transfer& transfer);
  std::string show_message(const Frame& frame);

  ViewOptions options_;
  std::optional<Transfer> transfer_;
  // The file named by the last "Getting update file" message, for the bar
  // of the transfer that follows it.
  std::string next_label_;
  long long next_size_ = 0;
};

// The file name and size of a "Getting update file NAME (SIZE bytes)"
// message (size 0 when not given); nothing for any other text.
struct AnnouncedFile {
  std::string label;  // NAME, or NAME (SIZE bytes)
  long long size = 0;
};
std::optional<AnnouncedFile> announced_file(const std::string& text);
