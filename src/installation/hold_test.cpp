/*
 * Checks the hold file's text and its reader against each other without touching the disk:
 * format_hold is compared with exact text, parse_hold is given that text back, and the
 * descriptions are compared word for word. The two refusal tests first prove that a whole file is
 * accepted and then go through broken variants of it. Because the strings are exact, a change to
 * the file format or to the wording shows here.
 */
#include "installation/hold.h"

#include <gtest/gtest.h>

namespace {

TEST(Hold, RoundTripsAndDescribesItself) {
  Hold hold;
  hold.revision = "1.2";
  hold.since = 1797224585;
  // The line break must come out as a space, in the file and after reading it back.
  hold.reason = "rolled back\nfrom 1.3";
  const std::string text = format_hold(hold);
  EXPECT_EQ(text,
            "scanner-update hold 1\nrevision 1.2\nsince 1797224585\nreason rolled back from "
            "1.3\nend\n");
  std::optional<Hold> read = parse_hold(text);
  ASSERT_TRUE(read);
  EXPECT_EQ(read->revision, "1.2");
  EXPECT_EQ(read->since, 1797224585);
  EXPECT_EQ(read->reason, "rolled back from 1.3");
  EXPECT_EQ(describe_hold(*read), "held at 1.2 since 2026-12-14T05:03:05Z: rolled back from 1.3");
  HeldRevision held = held_revision(*read);
  EXPECT_EQ(held.revision, "1.2");
  EXPECT_EQ(held.description, describe_hold(*read));
}

TEST(Hold, RefusesWhatIsNoWholeHold) {
  const std::string whole = "scanner-update hold 1\nrevision 1.2\nsince 5\nreason r\nend\n";
  ASSERT_TRUE(parse_hold(whole));
  // In order: nothing at all, no "end" line, no line break after it, another heading, an empty
  // revision, a sign before the seconds, and text after the end.
  const char* broken[] = {
      "",
      "scanner-update hold 1\nrevision 1.2\nsince 5\nreason r\n",
      "scanner-update hold 1\nrevision 1.2\nsince 5\nreason r\nend",
      "scanner-update hold 2\nrevision 1.2\nsince 5\nreason r\nend\n",
      "scanner-update hold 1\nrevision \nsince 5\nreason r\nend\n",
      "scanner-update hold 1\nrevision 1.2\nsince -5\nreason r\nend\n",
      "scanner-update hold 1\nrevision 1.2\nsince 5\nreason r\nend\nmore\n",
  };
  for (const char* text : broken) EXPECT_FALSE(parse_hold(text)) << text;
}

// A hold after a failed check names the run's steps and how the check
// failed; a hold file written before these items existed reads as before.
TEST(Hold, CarriesTheStepsOfAFailedCheck) {
  Hold hold;
  hold.revision = "1.0";
  hold.since = 1797224585;
  hold.reason = "the check failed after installing 1.2 (exit 3)";
  const std::string digest(64, 'a');
  // The second step has a space in its archive name and no digest, so it shows both replacements:
  // the underscore, which stays, and the "-", which reads back as empty.
  hold.steps = {{"1.0", "1.1", "update-1.1.zip", digest}, {"1.1", "1.2", "update 1.2.zip", ""}};
  hold.check = "exit 3";
  const std::string text = format_hold(hold);
  EXPECT_EQ(text,
            "scanner-update hold 1\nrevision 1.0\nsince 1797224585\nreason the check failed "
            "after installing 1.2 (exit 3)\nstep 1.0 1.1 update-1.1.zip " +
                digest + "\nstep 1.1 1.2 update_1.2.zip -\ncheck exit 3\nend\n");
  std::optional<Hold> read = parse_hold(text);
  ASSERT_TRUE(read);
  ASSERT_EQ(read->steps.size(), 2u);
  EXPECT_EQ(read->steps[0].sha256, digest);
  EXPECT_EQ(read->steps[1].archive, "update_1.2.zip");
  EXPECT_EQ(read->steps[1].sha256, "");
  EXPECT_EQ(read->check, "exit 3");
  EXPECT_EQ(describe_quarantine(*read),
            "held at 1.0: the check failed after installing 1.2 (exit 3) on "
            "2026-12-14T05:03:05Z; the steps are retried when the repository offers another "
            "archive for one of them, or after --release");
  int lifted = 0;
  // The counter shows that held.lift is the function given here and that held_revision does not
  // call it itself: it stands at 1 after the one call below.
  HeldRevision held = held_revision(*read, [&lifted] { return ++lifted, 0; });
  EXPECT_EQ(held.steps.size(), 2u);
  EXPECT_EQ(held.quarantine, describe_quarantine(*read));
  ASSERT_TRUE(held.lift);
  EXPECT_EQ(held.lift(), 0);
  EXPECT_EQ(lifted, 1);

  // A hold by hand: no steps, nothing to lift, the file as it always was.
  std::optional<Hold> by_hand =
      parse_hold("scanner-update hold 1\nrevision 1.2\nsince 5\nreason held by hand\nend\n");
  ASSERT_TRUE(by_hand);
  EXPECT_TRUE(by_hand->steps.empty());
  // A lift is given, and must be dropped because the hold has no steps.
  HeldRevision plain = held_revision(*by_hand, [] { return 0; });
  EXPECT_TRUE(plain.quarantine.empty());
  EXPECT_FALSE(plain.lift);
}

TEST(Hold, RefusesStepItemsThatAreNotWhole) {
  const std::string head = "scanner-update hold 1\nrevision 1.0\nsince 5\nreason r\n";
  ASSERT_TRUE(parse_hold(head + "step 1.0 1.1 a.zip -\ncheck exit 1\nend\n"));
  // The empty-word case still has four words, so the count alone would let it pass. In the last
  // case a step follows the check line, where only "end" is taken.
  const char* broken[] = {
      "step 1.0 1.1 a.zip -\nend\n",                  // no check item
      "step 1.0 1.1 a.zip\ncheck exit 1\nend\n",      // a word missing
      "step 1.0 1.1 a.zip - x\ncheck exit 1\nend\n",  // a word too many
      "step 1.0  1.1 a.zip\ncheck exit 1\nend\n",     // an empty word
      "step 1.0 1.1 a.zip ABC\ncheck exit 1\nend\n",  // no digest
      "check exit 1\nend\n",                          // a check without steps
      "step 1.0 1.1 a.zip -\ncheck exit 1\nstep 1.1 1.2 b.zip -\nend\n",
  };
  for (const char* tail : broken) EXPECT_FALSE(parse_hold(head + tail)) << tail;
}

}  // namespace
