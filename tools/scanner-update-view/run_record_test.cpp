#include "run_record.h"

#include <gtest/gtest.h>

namespace {

TEST(RunRecord, EveryRunEndsWithALineThatTellsHowItEnded) {
  const std::string finished = "Update finished.  Current version is 1.2";
  const std::string failed = "Update failed.  Current version is 1.1";
  struct Case {
    RunVerdict verdict;
    std::optional<std::string> summary;
    std::optional<std::string> installed;
    std::optional<std::string> line;
  };
  const Case cases[] = {
      // The updater's own summary tells the truth: nothing is added.
      {RunVerdict::success, finished, "1.2", std::nullopt},
      {RunVerdict::failed, failed, "1.1", std::nullopt},
      // A run that ended before its summary (an index that could not be
      // fetched, a lock held, a broken link).
      {RunVerdict::failed, std::nullopt, "1.0", "Update failed.  Current version is 1.0"},
      {RunVerdict::failed, std::nullopt, std::nullopt, "Update failed.  Current version unknown"},
      // A summary that the run's end gainsays.
      {RunVerdict::failed, finished, "1.2", "Update failed.  Current version is 1.2"},
      {RunVerdict::success, std::nullopt, "1.2", "Update finished.  Current version is 1.2"},
      // Up to date on a revision the index does not know: no success.
      {RunVerdict::unknown_revision, "Update finished.  Current version is 0.9", "0.9",
       "Update failed.  Current version is 0.9 (not in the update index)"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(closing_log_line(c.verdict, c.summary, c.installed), c.line)
        << run_verdict_word(c.verdict) << " " << c.summary.value_or("-");
  }
}

}  // namespace
