#include "quiet_view.h"

#include <gtest/gtest.h>

#include <vector>

#include "report/report.h"

namespace {

// Feeds the frames and returns the texts shown as they arrived, then the
// closing line shown at the end, given whether the run failed.
std::vector<std::string> shown(const std::vector<Frame>& frames, bool run_failed) {
  QuietView quiet;
  std::vector<std::string> texts;
  for (const Frame& frame : frames) {
    if (quiet.shows_now(frame)) texts.push_back(frame.text);
  }
  if (std::optional<Frame> closing = quiet.closing_line(run_failed)) {
    texts.push_back("closing: " + closing->text);
  }
  return texts;
}

using Texts = std::vector<std::string>;

TEST(QuietView, ShowsErrorsAndTheClosingLineOfAFailedRunOnly) {
  const std::vector<Frame> commentary = {{MSG_STATUS, "Getting update index"},
                                         {MSG_STATUS, "Installing 0002"},
                                         {MSG_VERBOSE, "Getting update file u.zip (10 bytes)"},
                                         {MSG_PROGRESS, "100"},
                                         {MSG_FILE, "linux"},
                                         {MSG_COMMENT, "Notes"}};
  std::vector<Frame> finished = commentary;
  finished.push_back({MSG_STATUS, "Update finished.  Current version is 0002"});
  EXPECT_EQ(shown(finished, false), Texts{});

  std::vector<Frame> failed = commentary;
  failed.push_back({MSG_ERROR, "Couldn't extract new files"});
  failed.push_back({MSG_STATUS, "Update failed.  Current version is 0001"});
  failed.push_back({MSG_COMMENT, "late notes"});  // commentary is never a closing line
  EXPECT_EQ(shown(failed, true), (Texts{"Couldn't extract new files",
                                        "closing: Update failed.  Current version is 0001"}));

  // A run whose last message is its error: shown once.
  const std::vector<Frame> busy = {{MSG_ERROR, "Another update is running"}};
  EXPECT_EQ(shown(busy, true), Texts{"Another update is running"});

  // Nothing to do is no error; it closes a run that went well.
  const std::vector<Frame> nothing = {{MSG_STATUS, "Getting update index"},
                                      {MSG_ERROR, "No new updates to retrieve"}};
  EXPECT_EQ(shown(nothing, false), Texts{});
  const std::vector<Frame> no_signature = {{MSG_ERROR, "No files to signature"}};
  EXPECT_EQ(shown(no_signature, false), Texts{});
  // A run that failed without any message of its own.
  EXPECT_EQ(shown({}, true), Texts{});
}

TEST(QuietView, ShowsWarningsAsTheyArriveInARunThatWentWell) {
  const std::vector<Frame> frames = {
      {MSG_STATUS, "Getting update index"},
      {MSG_WARNING, "Mirror http a pub is behind: its index ends at 1.1; http b pub reaches 1.2"},
      {MSG_STATUS, "Update finished.  Current version is 1.2"}};
  EXPECT_EQ(shown(frames, false),
            Texts{"Mirror http a pub is behind: its index ends at 1.1; http b pub reaches 1.2"});
  // A warning that closes a failed run is not shown twice.
  const std::vector<Frame> failed = {{MSG_WARNING, "Retrying http a pub in 5 s: server error"}};
  EXPECT_EQ(shown(failed, true), Texts{"Retrying http a pub in 5 s: server error"});
}

}  // namespace
