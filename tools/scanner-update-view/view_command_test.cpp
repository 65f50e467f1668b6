#include "view_command.h"

#include <gtest/gtest.h>
#include <sys/wait.h>

#include <csignal>

namespace {

using Words = std::vector<std::string>;

TEST(ViewCommand, SplitsTheViewersOptionsFromTheUpdaters) {
  struct Case {
    Words words;
    bool verbose;
    std::optional<std::string> log;
    Words updater;
  };
  const Case cases[] = {
      {{}, false, {}, {}},
      {{"file", "repo"}, false, {}, {"file", "repo"}},
      {{"-v", "file", "repo"}, true, {}, {"file", "repo"}},
      {{"--log", "v.log", "-v", "ftp", "h", "p"}, true, "v.log", {"ftp", "h", "p"}},
      {{"--log=v.log", "file", "r"}, false, "v.log", {"file", "r"}},
      {{"--", "-v", "file", "r"}, false, {}, {"-v", "file", "r"}},
      {{"-v", "--", "--", "x"}, true, {}, {"--", "x"}},
      {{"-s", "dir", "-v"}, false, {}, {"-s", "dir", "-v"}},
  };
  for (const Case& c : cases) {
    std::optional<ViewCommand> command = parse_view_command(c.words);
    ASSERT_TRUE(command);
    EXPECT_EQ(command->verbose, c.verbose);
    EXPECT_EQ(command->log_file, c.log);
    EXPECT_EQ(command->updater_arguments, c.updater);
  }
  EXPECT_FALSE(parse_view_command({"-v", "--log"}));
  EXPECT_FALSE(parse_view_command({"--log=", "file", "r"}));
}

TEST(ViewCommand, ReadsTheLookAheadAndRollbackModes) {
  struct Case {
    Words words;
    ViewMode mode;
    bool dry_run;
    bool verbose;
    Words repository;
  };
  const Case cases[] = {
      {{"--pending", "file", "repo"}, ViewMode::pending, false, false, {"file", "repo"}},
      {{"-v", "--pending", "--", "-v", "ftp", "h", "p"},
       ViewMode::pending,
       false,
       true,
       {"-v", "ftp", "h", "p"}},
      {{"--rollback"}, ViewMode::rollback, false, false, {}},
      {{"--rollback", "--dry-run"}, ViewMode::rollback, true, false, {}},
      {{"--dry-run", "-v", "--rollback", "--"}, ViewMode::rollback, true, true, {}},
      // After the viewer's options everything belongs to the updater.
      {{"file", "--pending"}, ViewMode::run, false, false, {"file", "--pending"}},
  };
  for (const Case& c : cases) {
    std::optional<ViewCommand> command = parse_view_command(c.words);
    ASSERT_TRUE(command) << c.words.front();
    EXPECT_EQ(command->mode, c.mode);
    EXPECT_EQ(command->dry_run, c.dry_run);
    EXPECT_EQ(command->verbose, c.verbose);
    EXPECT_EQ(command->updater_arguments, c.repository);
  }
  const Words refused[] = {
      {"--pending"},                   // no repository
      {"--pending", "--"},             // no repository
      {"--rollback", "file", "repo"},  // a rollback takes no repository
      {"--dry-run", "file", "repo"},   // only a rollback has a dry run
      {"--pending", "--rollback"},     // one mode at a time
      {"--rollback", "--pending", "file", "r"},
      {"--log", "v.log", "--rollback"},  // nothing to log
  };
  for (const Words& words : refused) EXPECT_FALSE(parse_view_command(words)) << words.front();
}

TEST(ViewCommand, ExitStatusTellsAFailedRun) {
  const int exited_0 = 0;
  const int exited_1 = 1 << 8;
  const int exited_3 = 3 << 8;
  const int killed_by_kill = SIGKILL;
  ASSERT_TRUE(WIFEXITED(exited_3) && WEXITSTATUS(exited_3) == 3);
  ASSERT_TRUE(WIFSIGNALED(killed_by_kill));
  struct Case {
    RunOutcome outcome;
    int status;
  };
  const Case cases[] = {
      {{exited_0, true, false, false}, 0},              // finished
      {{exited_0, true, true, false}, 1},               // "Update failed..." after an error
      {{exited_0, true, false, true}, 1},               // frames broken
      {{exited_0, false, false, false}, 1},             // never connected, yet status 0
      {{exited_1, false, false, false}, 1},             // usage error
      {{exited_1, true, true, false}, 1},               // source could not be built
      {{exited_3, true, false, false}, 3},              // the updater's own status
      {{killed_by_kill, true, false, false}, 128 + 9},  // ended by a signal
  };
  for (const Case& c : cases) EXPECT_EQ(view_exit_status(c.outcome), c.status);
}

}  // namespace
