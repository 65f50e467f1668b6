/*
 * Checks the state record on three levels: the text that format_viewer_state writes and
 * parse_viewer_state reads, the file in a scratch installation, and the correction made by
 * settled_viewer_state. The round trips compare the exact text, then parse it and format it again,
 * so an item lost on either side shows up. They also fix the order of the lines, which the parser
 * itself does not require.
 */
#include "installation/viewer_state.h"

#include <gtest/gtest.h>

#include "base/installation_layout.h"
#include "scratch_dir.h"

namespace {

TEST(ViewerState, RoundTripsEveryItem) {
  ViewerState state;
  state.last_run = 1797224585;
  state.last_success = 1797200000;
  state.outcome = RunVerdict::unknown_revision;
  state.revision = "1.3";
  state.unknown_revision = true;
  state.pending_checked = 1797224500;
  state.pending_steps = 2;
  state.pending_bytes = 48480;
  const std::string text = format_viewer_state(state);
  EXPECT_EQ(text,
            "last_run 1797224585\nlast_success 1797200000\noutcome unknown-revision\n"
            "revision 1.3\nunknown_revision 1\npending_checked 1797224500\npending_steps 2\n"
            "pending_bytes 48480\n");
  std::optional<ViewerState> read = parse_viewer_state(text);
  ASSERT_TRUE(read);
  EXPECT_EQ(format_viewer_state(*read), text);
  // A state without items gives no text at all, not a set of empty lines.
  EXPECT_EQ(format_viewer_state(ViewerState{}), "");
}

TEST(ViewerState, RoundTripsAPhasedStep) {
  ViewerState state;
  // Zero pending steps must still be written: it says that they were counted and none was left.
  state.pending_steps = 0;
  state.phased_from = "1.3";
  state.phased_to = "1.4";
  state.phased_percent = 25;
  state.phased_position = 6037;
  state.phased_joins_at = 61;
  const std::string text = format_viewer_state(state);
  EXPECT_EQ(text,
            "pending_steps 0\nphased_from 1.3\nphased_to 1.4\nphased_percent 25\n"
            "phased_position 6037\nphased_joins_at 61\n");
  std::optional<ViewerState> read = parse_viewer_state(text);
  ASSERT_TRUE(read);
  EXPECT_EQ(format_viewer_state(*read), text);
  // The split is at the first space, so the value is "1 4", which is no revision.
  EXPECT_FALSE(parse_viewer_state("phased_to 1 4\n"));
  EXPECT_FALSE(parse_viewer_state("phased_percent x\n"));
}

TEST(ViewerState, RoundTripsTheMirrorsAndTheLog) {
  ViewerState state;
  // The spaces in this path and in the mirror names show that such a value runs to the end of its
  // line.
  state.log_file = "/var/log/scanner update/view.log";
  state.mirrors = {{"http mirror.example.org:8080 pub", false}, {"file /srv/a b", true}};
  const std::string text = format_viewer_state(state);
  EXPECT_EQ(text,
            "log_file /var/log/scanner update/view.log\n"
            "mirror_up 0 http mirror.example.org:8080 pub\nmirror_up 1 file /srv/a b\n");
  std::optional<ViewerState> read = parse_viewer_state(text);
  ASSERT_TRUE(read);
  EXPECT_EQ(read->mirrors, state.mirrors);
  EXPECT_EQ(read->log_file, state.log_file);
  // The list's order is kept; a mirror's line comes once per mirror.
  read = parse_viewer_state("mirror_up 1 b\nmirror_up 1 a\nmirror_up 0 b\n");
  ASSERT_TRUE(read);
  // b stands twice with different results, and both entries stay: mirrors are not merged by name.
  EXPECT_EQ(read->mirrors, (std::vector<MirrorOutcome>{{"b", true}, {"a", true}, {"b", false}}));
  // In turn: a flag other than 0 or 1, no name, an empty name, no space after the flag, an empty
  // path, and a key that may come only once.
  for (const char* text : {"mirror_up 2 a\n", "mirror_up 1\n", "mirror_up 1 \n", "mirror_up 1a\n",
                           "log_file \n", "log_file a\nlog_file b\n"})
    EXPECT_FALSE(parse_viewer_state(text)) << text;
}

TEST(ViewerState, ReadsEachOutcomeWord) {
  for (RunVerdict verdict :
       {RunVerdict::success, RunVerdict::failed, RunVerdict::unknown_revision}) {
    // The word comes from run_verdict_word, so writing and reading are checked against each other
    // for each verdict.
    std::optional<ViewerState> state =
        parse_viewer_state(std::string("outcome ") + run_verdict_word(verdict) + "\n");
    ASSERT_TRUE(state);
    EXPECT_EQ(state->outcome, verdict);
  }
}

TEST(ViewerState, RefusesAnythingElse) {
  // Each text breaks one rule. The long number has 19 digits, one more than a count may have; with
  // two spaces the second one becomes part of the value.
  const char* cases[] = {
      "last_run 12",                     // no line end
      "last_run 12\nlast_run 13\n",      // a key twice
      "last_run -12\n",                  // not plain digits
      "last_run 12x\n",                  //
      "last_run \n",                     // empty value
      "last_run  12\n",                  // two spaces
      "last_run 1234567890123456789\n",  // beyond a count
      "outcome fine\n",                  // not an outcome word
      "unknown_revision 2\n",            // not 0 or 1
      "revision 1 3\n",                  // a separator in a revision
      "revision \t\n",                   //
      "colour blue\n",                   // an unknown key
      "last_run\n",                      // no value
      "\n",                              // an empty line
  };
  for (const char* text : cases) EXPECT_FALSE(parse_viewer_state(text)) << text;
  // Empty text is a valid record without items, as format_viewer_state writes it for an empty
  // state.
  EXPECT_TRUE(parse_viewer_state(""));
}

TEST(ViewerState, WrittenAndReadInTheInstallation) {
  ScratchDir installation;
  // No record has been written yet, which reads as an empty state.
  EXPECT_EQ(format_viewer_state(read_viewer_state(installation.path())), "");
  ViewerState state;
  state.last_run = 5;
  state.outcome = RunVerdict::failed;
  ASSERT_EQ(write_viewer_state(installation.path(), state), 0);
  EXPECT_EQ(read_text(installation / kViewerStateFile), "last_run 5\noutcome failed\n");
  // The record is the only file in the directory, so writing it leaves no temporary file behind.
  EXPECT_EQ(listing(installation.path()), std::vector<std::string>{kViewerStateFile});
  EXPECT_EQ(read_viewer_state(installation.path()).last_run, 5);
  // A damaged record counts as none.
  write_text(installation / kViewerStateFile, "last_run 5\ngarbage\n");
  // The line "last_run 5" is valid by itself, yet it is lost with the bad one after it: a record
  // is never read in part.
  EXPECT_FALSE(read_viewer_state(installation.path()).last_run);
}

TEST(ViewerState, ARunThatNeverRecordedItsEndReadsAsFailed) {
  ViewerState before;
  before.last_run = 100;
  before.last_success = 100;
  before.outcome = RunVerdict::success;
  before.started = 200;
  // Goes through the text first, so that started is also shown to survive being written and read.
  std::optional<ViewerState> read = parse_viewer_state(format_viewer_state(before));
  ASSERT_TRUE(read);
  EXPECT_EQ(read->started, 200);

  // The last recorded end, 100, lies before the start, 200, so the run counts as failed at 200.
  // The last success stays at 100.
  ViewerState killed = settled_viewer_state(*read, false);
  EXPECT_EQ(killed.outcome, RunVerdict::failed);
  EXPECT_EQ(killed.last_run, 200);
  EXPECT_EQ(killed.last_success, 100);

  // While a run holds the lock it is running, not failed.
  ViewerState running = settled_viewer_state(*read, true);
  // The same record with a run under way comes back unchanged.
  EXPECT_EQ(running.outcome, RunVerdict::success);
  EXPECT_EQ(running.last_run, 100);

  // A record without a start is left as it is.
  before.started.reset();
  // Without a start there is nothing to settle, even though no run is under way.
  EXPECT_EQ(settled_viewer_state(before, false).outcome, RunVerdict::success);
}

}  // namespace
