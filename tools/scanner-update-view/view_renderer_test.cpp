/*
 * Feeds frames with made-up arrival times to ViewRenderer and compares the strings it returns, so
 * neither a terminal nor a clock is needed. render_all runs a whole list of frames and closes the
 * bar at the end; screen_of then reduces terminal output to the lines a user would be left with.
 * The install run in kInstall is shared by the plain and the terminal test, which must show the
 * same messages and differ only in how progress appears.
 */
#include "view_renderer.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "report/report.h"

namespace {

// The options are filled by position: terminal, colour, verbose, width. Swapping bools in
// ViewOptions would still compile but change these helpers.
ViewOptions plain_output(bool verbose = false) { return ViewOptions{false, false, verbose, 80}; }
ViewOptions terminal_output(bool colour = false) { return ViewOptions{true, colour, false, 100}; }

// Everything the renderer writes for `frames`, one second apart, and at the end.
std::string render_all(ViewRenderer& renderer, const std::vector<Frame>& frames) {
  std::string output;
  double now = 0;
  // The time goes up before the call, so the first frame arrives at second 1.
  for (const Frame& frame : frames) output += renderer.show(frame, now += 1);
  return output + renderer.close_bar();
}

// What a terminal shows for `output`: each carriage return starts its line
// over; the clear-to-end-of-line sequence is dropped.
std::string screen_of(const std::string& output) {
  // Dropping the line at a carriage return is a fair model only because a redraw writes the full
  // bar and then clears the rest of the line.
  std::string screen, line;
  for (std::size_t i = 0; i < output.size(); ++i) {
    if (output.compare(i, 3, "\x1b[K") == 0) {
      // The loop's own increment skips the third character of the sequence.
      i += 2;
    } else if (output[i] == '\r') {
      line.clear();
    } else if (output[i] == '\n') {
      screen += line + "\n";
      line.clear();
    } else {
      line += output[i];
    }
  }
  // A last line without a newline is kept, so a bar left open would show up in a comparison.
  return screen + line;
}

// The announcement stands directly before the percentages, as the label would otherwise be lost.
// The repeated 30 and 100 check that nothing is drawn twice, and the empty and two-line texts
// check that messages pass through unaltered.
const std::vector<Frame> kInstall = {
    {MSG_STATUS, "Getting update index"},
    {MSG_STATUS, "Installing 0002"},
    {MSG_VERBOSE, "Getting update file update-0002.zip (4000 bytes)"},
    {MSG_PROGRESS, "0"},
    {MSG_PROGRESS, "30"},
    {MSG_PROGRESS, "30"},
    {MSG_PROGRESS, "60"},
    {MSG_PROGRESS, "100"},
    {MSG_PROGRESS, "100"},
    {MSG_FILE, "The following files were updated by update-0002.zip"},
    {MSG_FILE, ""},
    {MSG_FILE, "linux"},
    {MSG_FILE, ""},
    {MSG_COMMENT, "Fixes.\nMore fixes."},
    {MSG_COMMENT, ""},
    {MSG_ERROR, "Couldn't extract new files"},
    {MSG_STATUS, "Update failed.  Current version is 0001"},
};

TEST(ViewRenderer, PlainOutputIsTheConsolesOwn) {
  for (bool verbose : {false, true}) {
    SCOPED_TRACE(verbose);
    ViewRenderer renderer(plain_output(verbose));
    std::string console;
    for (const Frame& frame : kInstall)
      console += render_console(frame.kind, frame.text, verbose, "");
    // 0 gives no line, 30 gives 25, 60 gives 50 and 100 gives 100; 75 is missing because the
    // percentages jump over it. The label is expected with `verbose` off too, although the
    // announcement itself is then not shown.
    std::string progress =
        "Progress: 25% of update-0002.zip (4000 bytes)\n"
        "Progress: 50% of update-0002.zip (4000 bytes)\n"
        "Progress: 100% of update-0002.zip (4000 bytes)\n";
    // The transfer ends just before the first FILE line, so its lines belong in front of it.
    std::size_t files = console.find("  FILE: The following");
    ASSERT_NE(files, std::string::npos);
    console.insert(files, progress);
    EXPECT_EQ(render_all(renderer, kInstall), console);
  }
}

TEST(ViewRenderer, DrawsABarThatRisesTo100OnATerminal) {
  ViewRenderer renderer(terminal_output());
  std::string output = render_all(renderer, kInstall);
  EXPECT_EQ(output.find("\x1b[1;31m"), std::string::npos);  // no colour asked for
  // The rate follows from the frame times: the 0 arrives at second 4 and the first 100 at second
  // 8, so 4000 bytes take 4 seconds, 1000 a second. The width 100 must match terminal_output.
  EXPECT_EQ(screen_of(output),
            "Getting update index\n"
            "Installing 0002\n" +
                format_progress_line({"update-0002.zip (4000 bytes)", 100, 1000.0, 0}, 100) +
                "\n"
                "  FILE: The following files were updated by update-0002.zip\n"
                "  FILE: \n"
                "  FILE: linux\n"
                "  FILE: \n"
                "COMMENT: Fixes.\nMore fixes.\n"
                "COMMENT: \n"
                "Error: Couldn't extract new files\n"
                "Update failed.  Current version is 0001\n");
  // Each percentage is drawn once; a repeated one a moment later is not.
  EXPECT_EQ(std::count(output.begin(), output.end(), '\r'), 4);
}

TEST(ViewRenderer, HighlightsErrorsOnlyWithColour) {
  ViewRenderer coloured(terminal_output(true));
  EXPECT_EQ(coloured.show({MSG_ERROR, "Could not find next revision"}, 0),
            "\x1b[1;31mError: Could not find next revision\x1b[0m\n");
  EXPECT_EQ(coloured.show({MSG_STATUS, "Up to date"}, 0), "Up to date\n");
  ViewRenderer plain(plain_output());
  EXPECT_EQ(plain.show({MSG_ERROR, "Could not find next revision"}, 0),
            "Error: Could not find next revision\n");
}

TEST(ViewRenderer, PlainProgressGivesAtMostOneLinePerQuarter) {
  ViewRenderer renderer(plain_output());
  std::string output;
  // 25, 51, 99 and the first 100 each reach a new quarter; the values between them do not. After
  // the drop to 0 the count starts again, and the jump to 100 gives a single line.
  for (int percent : {0, 10, 24, 25, 26, 49, 51, 74, 99, 100, 100, 0, 100}) {
    output += renderer.show({MSG_PROGRESS, std::to_string(percent)}, 0);
  }
  // The drop to 0 is the next transfer.
  EXPECT_EQ(output,
            "Progress: 25%\nProgress: 50%\nProgress: 75%\nProgress: 100%\nProgress: 100%\n");
}

TEST(ViewRenderer, ALowerPercentageStartsANewBar) {
  ViewRenderer renderer(terminal_output());
  std::string output = render_all(renderer, {{MSG_VERBOSE, "Getting update file a.zip"},
                                             {MSG_PROGRESS, "100"},
                                             {MSG_PROGRESS, "3"},
                                             {MSG_PROGRESS, "100"}});
  // Two lines remain: the first transfer at 100, and the second, whose 3 was overwritten by its
  // 100.
  std::string screen = screen_of(output);
  ASSERT_EQ(std::count(screen.begin(), screen.end(), '\n'), 2) << screen;
  // The announcement labels the first transfer only.
  EXPECT_EQ(screen.rfind("a.zip [", 0), 0u) << screen;
  EXPECT_EQ(screen.substr(screen.find('\n') + 1).find("a.zip"), std::string::npos) << screen;
}

TEST(ViewRenderer, IgnoresProgressThatIsNotAPercentage) {
  ViewRenderer renderer(terminal_output());
  // "50%" and "7 " begin with a valid number but are refused for what follows it.
  for (const char* text : {"", "abc", "-1", "101", "50%", "7 "}) {
    EXPECT_EQ(renderer.show({MSG_PROGRESS, text}, 0), "") << text;
  }
  // An ignored text must not have opened a transfer, or a newline would come back here.
  EXPECT_EQ(renderer.close_bar(), "");
}

TEST(ViewRenderer, KeepsControlCharactersOffTheTerminal) {
  ViewRenderer terminal(terminal_output());
  // The escape and the bell each become "?", and the carriage return before the newline
  // disappears, while newline and tab stay. The rest of the sequence remains as harmless visible
  // text.
  EXPECT_EQ(terminal.show({MSG_COMMENT, "a\x1b]0;owned\x07z\r\nb\tc"}, 0),
            "COMMENT: a?]0;owned?z\nb\tc\n");
  ViewRenderer plain(plain_output());
  // Output that is no terminal keeps the bytes as they came.
  EXPECT_EQ(plain.show({MSG_COMMENT, "a\x1b[2Jz"}, 0), "COMMENT: a\x1b[2Jz\n");
}

TEST(AnnouncedFile, ReadsNameAndSize) {
  struct Case {
    const char* text;
    bool announced;
    const char* label;
    long long size;
  };
  // "u (2).zip" has a parenthesis but does not end in " bytes)", so it is all name. "(x bytes)"
  // has the right shape without a number: the label keeps it and the size stays 0. The prefix with
  // no name behind it announces nothing.
  const Case cases[] = {
      {"Getting update file u-2.zip (4000 bytes)", true, "u-2.zip (4000 bytes)", 4000},
      {"Getting update file u-2.zip", true, "u-2.zip", 0},
      {"Getting update file u (2).zip", true, "u (2).zip", 0},
      {"Getting update file u.zip (x bytes)", true, "u.zip (x bytes)", 0},
      {"Getting update file ", false, "", 0},
      {"Getting update index", false, "", 0},
      {"Extracting new files", false, "", 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    std::optional<AnnouncedFile> file = announced_file(c.text);
    ASSERT_EQ(file.has_value(), c.announced);
    if (!file) continue;
    EXPECT_EQ(file->label, c.label);
    EXPECT_EQ(file->size, c.size);
  }
}

}  // namespace
