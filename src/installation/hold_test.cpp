#include "installation/hold.h"

#include <gtest/gtest.h>

namespace {

TEST(Hold, RoundTripsAndDescribesItself) {
  Hold hold;
  hold.revision = "1.2";
  hold.since = 1797224585;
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

}  // namespace
