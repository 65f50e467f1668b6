/*
 * Holds the viewer's command line to a contract: tables of argument words go through
 * parse_view_command, and the resulting fields or the exact wording of a refusal are compared. An
 * accepted line must yield a value; a refused one yields nothing and leaves its reason in the
 * string passed as second argument. Further tests call refused_updater_arguments,
 * nothing_to_do_message, view_usage, view_help and view_exit_status directly, so no updater has to
 * be started. The tests share no state, and a reworded message fails here until its row is changed
 * too.
 */
#include "view_command.h"

#include <gtest/gtest.h>
#include <sys/wait.h>

#include <csignal>

namespace {

using Words = std::vector<std::string>;

// The boundary is the first word that is no viewer option, or the word after the first "--". The
// same "-v" therefore sets `verbose` before the boundary and is passed on untouched after it.
TEST(ViewCommand, SplitsTheViewersOptionsFromTheUpdaters) {
  struct Case {
    Words words;
    bool verbose;
    std::optional<std::string> log;
    Words updater;
  };
  // In {"-v", "--", "--", "x"} the first "--" is used up as the boundary and the second travels
  // on, so the updater still gets its own end-of-options mark. In {"-s", "dir", "-v"} the unknown
  // single-dash word starts the updater's arguments, where an unknown word with two dashes would
  // be refused.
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
    // A failed parse must end the test here, because the lines below dereference the optional.
    ASSERT_TRUE(command);
    EXPECT_EQ(command->verbose, c.verbose);
    EXPECT_EQ(command->log_file, c.log);
    EXPECT_EQ(command->updater_arguments, c.updater);
  }
  // Two ways of giving no file name: "--log" as the last word has nothing to take, and "--log="
  // takes an empty text. Both calls leave out the error string, so they also cover a refusal with
  // nowhere to put the reason.
  EXPECT_FALSE(parse_view_command({"-v", "--log"}));
  EXPECT_FALSE(parse_view_command({"--log=", "file", "r"}));
}

TEST(ViewCommand, QuietAndTheActionsThatAnswerAlone) {
  struct Case {
    Words words;
    ViewAction action;
    bool quiet;
  };
  // Naming the same action twice is no conflict, as the last row shows; only two different actions
  // are. --quiet is no action and may stand beside --status.
  const Case cases[] = {
      {{"--quiet", "--log", "l", "file", "r"}, ViewAction::run, true},
      {{"--help"}, ViewAction::help, false},
      {{"--version"}, ViewAction::version, false},
      {{"--status"}, ViewAction::status, false},
      {{"--quiet", "--status"}, ViewAction::status, true},
      {{"--status", "--status"}, ViewAction::status, false},
  };
  for (const Case& c : cases) {
    std::optional<ViewCommand> command = parse_view_command(c.words);
    ASSERT_TRUE(command);
    EXPECT_EQ(command->action, c.action);
    EXPECT_EQ(command->quiet, c.quiet);
  }
}

TEST(ViewCommand, RefusedCommandLinesSayWhy) {
  struct Case {
    Words words;
    std::string reason;
  };
  // "--log" and "--log=" get different reasons, so a script's empty variable can be told from a
  // forgotten word. The last row shows that "--" does not get round the rule: "x" behind it still
  // counts as an updater argument.
  const Case cases[] = {
      {{"--log"}, "--log needs an argument"},
      {{"--log="}, "--log needs a non-empty argument"},
      {{"--frobnicate", "file", "r"}, "unknown option --frobnicate"},
      {{"--help", "--version"}, "--help, --version and --status go alone"},
      {{"--status", "file", "r"},
       "--help, --version and --status take no scanner-update arguments"},
      {{"--version", "--", "x"}, "--help, --version and --status take no scanner-update arguments"},
  };
  for (const Case& c : cases) {
    // Declared inside the loop, so that a reason left by one row cannot satisfy the next.
    std::string error;
    EXPECT_FALSE(parse_view_command(c.words, &error));
    EXPECT_EQ(error, c.reason);
  }
}

TEST(ViewCommand, ReadsTheLookAheadAndRollbackActions) {
  struct Case {
    Words words;
    ViewAction action;
    bool dry_run;
    bool verbose;
    Words repository;
    // Rows that leave this out expect no count at all, which differs from 0: the 0 is a given
    // value and means that all backups are kept.
    std::optional<long> keep = {};
  };
  // Options may come in any order before the boundary: --dry-run ahead of --rollback is accepted,
  // so the pairing can be judged only once the options have been read. In the second row the first
  // "-v" sets `verbose` and the one after "--" stays with the repository words. A bare "--" with
  // nothing behind it adds no arguments, and leading zeros are allowed in a count, "007" giving 7.
  const Case cases[] = {
      {{"--pending", "file", "repo"}, ViewAction::pending, false, false, {"file", "repo"}},
      {{"-v", "--pending", "--", "-v", "ftp", "h", "p"},
       ViewAction::pending,
       false,
       true,
       {"-v", "ftp", "h", "p"}},
      {{"--rollback"}, ViewAction::rollback, false, false, {}},
      {{"--rollback", "--dry-run"}, ViewAction::rollback, true, false, {}},
      {{"--dry-run", "-v", "--rollback", "--"}, ViewAction::rollback, true, true, {}},
      // After the viewer's options everything belongs to the updater.
      {{"file", "--pending"}, ViewAction::run, false, false, {"file", "--pending"}},
      {{"--prune"}, ViewAction::prune, false, false, {}},
      {{"--prune", "--dry-run"}, ViewAction::prune, true, false, {}},
      {{"--keep-backups", "2", "--prune"}, ViewAction::prune, false, false, {}, 2},
      {{"--keep-backups=0", "--prune", "--dry-run"}, ViewAction::prune, true, false, {}, 0},
      {{"--quiet", "--keep-backups", "3", "file", "r"},
       ViewAction::run,
       false,
       false,
       {"file", "r"},
       3},
      {{"--keep-backups", "007", "--", "-v", "file", "r"},
       ViewAction::run,
       false,
       false,
       {"-v", "file", "r"},
       7},
  };
  for (const Case& c : cases) {
    std::optional<ViewCommand> command = parse_view_command(c.words);
    ASSERT_TRUE(command) << c.words.front();
    EXPECT_EQ(command->action, c.action);
    EXPECT_EQ(command->dry_run, c.dry_run);
    EXPECT_EQ(command->verbose, c.verbose);
    EXPECT_EQ(command->updater_arguments, c.repository);
    EXPECT_EQ(command->keep_backups, c.keep);
  }
  struct Refused {
    Words words;
    std::string reason;
  };
  // A count is taken whole or not at all: "1e3" is not read as 1, and "1234567" is refused
  // although it is all digits, so there is an upper bound. "-1" is taken as the option's argument
  // despite its dash, which is why the complaint is about the number and not about a missing
  // argument. The --pending row with --keep-backups carries repository words, so that the lack of
  // them cannot be the reason.
  const Refused refused[] = {
      {{"--pending"}, "--pending needs the repository arguments"},
      {{"--pending", "--"}, "--pending needs the repository arguments"},
      {{"--rollback", "file", "repo"}, "--rollback takes no scanner-update arguments"},
      {{"--dry-run", "file", "repo"}, "--dry-run goes with --rollback or --prune"},
      {{"--pending", "--rollback"}, "--pending, --rollback and --prune go without another action"},
      {{"--status", "--rollback"}, "--pending, --rollback and --prune go without another action"},
      {{"--prune", "--rollback"}, "--pending, --rollback and --prune go without another action"},
      {{"--log", "v.log", "--rollback"}, "--log goes with an update run"},
      {{"--keep-backups"}, "--keep-backups needs an argument"},
      {{"--keep-backups", "-1", "file", "r"},
       "--keep-backups needs a number of steps (0 keeps all)"},
      {{"--keep-backups", "three", "--prune"},
       "--keep-backups needs a number of steps (0 keeps all)"},
      {{"--keep-backups", "1234567", "--prune"},
       "--keep-backups needs a number of steps (0 keeps all)"},
      {{"--keep-backups", "1e3", "--prune"},
       "--keep-backups needs a number of steps (0 keeps all)"},
      {{"--keep-backups", "3", "--rollback"}, "--keep-backups goes with an update run or --prune"},
      {{"--keep-backups", "3", "--status"}, "--keep-backups goes with an update run or --prune"},
      {{"--keep-backups", "3", "--pending", "file", "r"},
       "--keep-backups goes with an update run or --prune"},
      {{"--prune", "file", "r"}, "--prune takes no scanner-update arguments"},
      {{"--prune", "--log", "l"}, "--log goes with an update run"},
  };
  for (const Refused& c : refused) {
    std::string error;
    EXPECT_FALSE(parse_view_command(c.words, &error)) << c.words.front();
    EXPECT_EQ(error, c.reason);
  }
}

TEST(ViewCommand, UsageAndHelpNameEveryOption) {
  std::string usage = view_usage("viewer");
  // rfind with position 0 can match only at the start, so this is a prefix test. It fixes the
  // order of the first options, not just their presence.
  EXPECT_EQ(usage.rfind("usage: viewer [-v] [--quiet] [--log FILE] ", 0), 0u) << usage;
  EXPECT_NE(usage.find(" [--] <scanner-update arguments>\n"), std::string::npos);
  std::string help = view_help("viewer");
  EXPECT_EQ(help.rfind(usage, 0), 0u);
  // The two blanks in front and the one behind tie a match to an option's own help line: a name
  // inside running text after a single blank does not count, nor does a longer option that begins
  // the same way.
  for (const char* option :
       {"  -v ", "  --quiet ", "  --log FILE ", "  --status ", "  --version ", "  --help ",
        "  --pending ", "  --rollback ", "  --dry-run ", "  --prune ", "  --keep-backups N "}) {
    EXPECT_NE(help.find(option), std::string::npos) << option;
  }
}

// The search has to split words as the updater's parser does: a letter that takes an argument
// swallows the rest of its word or, if nothing is left, the whole next word. Without that, a
// directory named "-l" would be refused as an option.
TEST(ViewCommand, TheUpdatersLogAndLinkOptionsAreAnsweredWithAHint) {
  const std::string log_hint =
      "the updater's -l and -t cannot be used through the viewer: use --log FILE (its lines carry "
      "timestamps)";
  const std::string link_note = "-i is the viewer's own link to the updater: leave it out";
  struct Case {
    Words arguments;
    std::optional<std::string> refused;
  };
  // In "-vi5" the v is a plain flag and i takes "5", so the link note is the answer. With both -i
  // and -t present the log hint is given, even though -i comes first. A lone "-" is an ordinary
  // word and not an empty cluster.
  const Case cases[] = {
      {{"file", "repo"}, {}},
      {{"-v", "-r", "dir", "file", "repo"}, {}},
      {{"-l", "u.log", "file", "repo"}, log_hint},
      {{"-t", "file", "repo"}, log_hint},
      {{"-vt", "file", "repo"}, log_hint},
      {{"-lu.log", "file", "repo"}, log_hint},
      {{"file", "repo", "-t"}, log_hint},  // options may follow the positional words
      {{"-r", "-l", "file", "repo"}, {}},  // "-l" is the directory of -r
      {{"-r-t", "file", "repo"}, {}},      // "-t" is the directory of -r
      {{"-s", "-t"}, {}},
      {{"--", "-t", "file"}, {}},  // after "--" nothing is an option
      {{"-i", "5", "file", "repo"}, link_note},
      {{"-vi5", "file", "repo"}, link_note},
      {{"-i", "5", "-t", "file", "repo"}, log_hint},
      {{"-", "file"}, {}},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(refused_updater_arguments(c.arguments), c.refused) << c.arguments[0];
  }
}

// The message must match as a whole and in its case: one added period or a small first letter
// makes it count as a failure again. The texts are thus tied to the updater's exact wording.
TEST(ViewCommand, RunsWithNothingToDoAreNoFailures) {
  EXPECT_TRUE(nothing_to_do_message("No new updates to retrieve"));
  EXPECT_TRUE(nothing_to_do_message("No files to signature"));
  for (const char* text : {"No new updates to retrieve.", "no files to signature", "Up to date",
                           "Could not discover current revision", ""}) {
    EXPECT_FALSE(nothing_to_do_message(text)) << text;
  }
}

// The wait statuses are built by hand in the usual layout, with the exit code in the second byte
// and the signal number in the low bits. Exit code 3 is 3 << 8 = 768, while a kill is the bare
// signal number.
TEST(ViewCommand, ExitStatusTellsAFailedRun) {
  const int exited_0 = 0;
  const int exited_1 = 1 << 8;
  const int exited_3 = 3 << 8;
  const int killed_by_kill = SIGKILL;
  // Confirms with the platform's own macros that the hand-built values mean what their names say,
  // before the table relies on them.
  ASSERT_TRUE(WIFEXITED(exited_3) && WEXITSTATUS(exited_3) == 3);
  ASSERT_TRUE(WIFSIGNALED(killed_by_kill));
  struct Case {
    RunOutcome outcome;
    int status;
  };
  // The outcomes are filled by position: wait status, connected, error reported, stream broken.
  // Reordering the three bools in RunOutcome would still compile but change what the rows mean. A
  // non-zero updater status wins over the flags, so 3 stays 3; the flags can only turn a 0 into 1.
  // A signal gives 128 plus its number, here 137.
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

TEST(ViewCommandReinstall, GoesWithAnUpdateRunAndKeepsTheUpdatersWords) {
  std::optional<ViewCommand> command =
      parse_view_command({"--reinstall", "-v", "file", "/srv/repo"});
  ASSERT_TRUE(command);
  EXPECT_TRUE(command->reinstall);
  EXPECT_EQ(command->action, ViewAction::run);
  EXPECT_EQ(command->updater_arguments, (std::vector<std::string>{"file", "/srv/repo"}));
  // The same words without the option, to show that the field is off unless asked for.
  EXPECT_FALSE(parse_view_command({"file", "/srv/repo"})->reinstall);
  // Here only the refusal and the presence of some reason are fixed, not its text, so these rows
  // do not depend on which rule is checked first.
  for (const char* action : {"--status", "--rollback", "--prune"}) {
    std::string error;
    EXPECT_FALSE(parse_view_command({"--reinstall", action}, &error)) << action;
    EXPECT_FALSE(error.empty()) << action;
  }
  std::string error;
  // The repository word is given on purpose: without it, --pending would be refused for its
  // missing arguments and the rule on --reinstall would go untested.
  EXPECT_FALSE(parse_view_command({"--reinstall", "--pending", "file", "/srv"}, &error));
  EXPECT_EQ(error, "--reinstall goes with an update run");
}

namespace {

TEST(ViewCommand, PhasedOverridesGoWithARunOrTheLookAheadAndAlone) {
  struct Case {
    Words words;
    std::optional<std::string> phased;  // nothing: refused
    std::string reason = "";
  };
  // Repeating one override is harmless, but the two opposite ones are refused rather than letting
  // the later one win.
  const Case cases[] = {
      {{"--include-phased", "file", "r"}, "include"},
      {{"--exclude-phased", "--pending", "file", "r"}, "exclude"},
      {{"--include-phased", "--include-phased", "file", "r"}, "include"},
      {{"file", "r"}, std::nullopt, ""},
      {{"--include-phased", "--exclude-phased", "file", "r"},
       std::nullopt,
       "--include-phased and --exclude-phased exclude each other"},
      {{"--exclude-phased", "--status"},
       std::nullopt,
       "--include-phased and --exclude-phased go with an update run or --pending"},
      {{"--include-phased", "--rollback"},
       std::nullopt,
       "--include-phased and --exclude-phased go with an update run or --pending"},
  };
  for (const Case& c : cases) {
    std::string error;
    std::optional<ViewCommand> command = parse_view_command(c.words, &error);
    // An empty `phased` alone does not mark a refusal: {"file", "r"} parses well and simply has no
    // override. Only a row with no override and a reason is expected to fail.
    if (c.phased || c.reason.empty()) {
      ASSERT_TRUE(command) << error;
      EXPECT_EQ(command->phased, c.phased);
    } else {
      EXPECT_FALSE(command);
      EXPECT_EQ(error, c.reason);
    }
  }
}

// --hold has two roles. Alone it is the action, with an optional revision; beside --rollback, in
// either order, it only sets hold_after_rollback and the action stays rollback. --to sets that
// flag by itself, and --no-hold takes it back.
TEST(ViewCommand, HoldReleaseAndRollbackTargets) {
  struct Case {
    std::vector<std::string> words;
    ViewAction action;
    std::optional<std::string> hold_revision;
    std::optional<std::string> rollback_to;
    bool hold_after_rollback;
  };
  const Case cases[] = {
      {{"--hold"}, ViewAction::hold, std::nullopt, std::nullopt, false},
      {{"--hold", "1.2"}, ViewAction::hold, "1.2", std::nullopt, false},
      {{"--release"}, ViewAction::release, std::nullopt, std::nullopt, false},
      {{"--rollback"}, ViewAction::rollback, std::nullopt, std::nullopt, false},
      {{"--rollback", "--hold"}, ViewAction::rollback, std::nullopt, std::nullopt, true},
      {{"--hold", "--rollback"}, ViewAction::rollback, std::nullopt, std::nullopt, true},
      {{"--rollback", "--to", "1.0"}, ViewAction::rollback, std::nullopt, "1.0", true},
      {{"--rollback", "--to=1.0", "--no-hold"}, ViewAction::rollback, std::nullopt, "1.0", false},
  };
  for (const Case& c : cases) {
    std::string error;
    std::optional<ViewCommand> command = parse_view_command(c.words, &error);
    ASSERT_TRUE(command) << c.words.front() << ": " << error;
    EXPECT_EQ(command->action, c.action);
    EXPECT_EQ(command->hold_revision, c.hold_revision);
    EXPECT_EQ(command->rollback_to, c.rollback_to);
    EXPECT_EQ(command->hold_after_rollback, c.hold_after_rollback);
    // The revision after --hold is a word without dashes, much like the start of the updater's
    // arguments. It must end up in hold_revision and not here as well.
    EXPECT_TRUE(command->updater_arguments.empty());
  }
  // --hold beside --status is a clash of actions, although beside --rollback it is accepted.
  // "--rollback --hold --no-hold" is refused as a contradiction instead of being settled by order.
  const std::pair<std::vector<std::string>, std::string> refused[] = {
      {{"--hold", "1.2", "1.3"}, "--hold takes one revision at most"},
      {{"--release", "1.2"}, "--release takes no arguments"},
      {{"--hold", "--release"}, "--hold and --release go without another action"},
      {{"--status", "--hold"}, "--hold and --release go without another action"},
      {{"--to", "1.0"}, "--to and --no-hold go with --rollback"},
      {{"--prune", "--no-hold"}, "--to and --no-hold go with --rollback"},
      {{"--rollback", "--hold", "--no-hold"}, "--hold and --no-hold go one at a time"},
  };
  for (const auto& [words, reason] : refused) {
    std::string error;
    EXPECT_FALSE(parse_view_command(words, &error)) << words.front();
    EXPECT_EQ(error, reason);
  }
}

}  // namespace

namespace {

// The program and its time limit are separate options, but the limit means nothing without the
// program, so it is refused alone even when its number is valid.
TEST(ViewCommand, CheckGoesWithAnUpdateRunAndItsTimeoutWithIt) {
  std::optional<ViewCommand> command =
      parse_view_command({"--check", "/usr/local/sbin/health", "file", "/srv/repo"});
  ASSERT_TRUE(command);
  EXPECT_EQ(command->check_program, "/usr/local/sbin/health");
  // The parser fills in no default: an absent limit stays distinguishable from a given one.
  EXPECT_EQ(command->check_timeout, std::nullopt);
  EXPECT_EQ(command->updater_arguments, (std::vector<std::string>{"file", "/srv/repo"}));
  // 86400 is the largest limit accepted, so the range includes its upper end.
  command = parse_view_command({"--check=/c", "--check-timeout", "86400", "file", "/r"});
  ASSERT_TRUE(command);
  EXPECT_EQ(command->check_timeout, 86400);
  // 0 and 86401 lie just outside the range on either side. "5s" is refused as a whole and not read
  // as 5.
  const std::pair<std::vector<std::string>, std::string> refused[] = {
      {{"--check", "/c", "--status"}, "--check goes with an update run"},
      {{"--check", "/c", "--rollback"}, "--check goes with an update run"},
      {{"--check-timeout", "5", "file", "/r"}, "--check-timeout goes with --check"},
      {{"--check", "/c", "--check-timeout", "0", "file", "/r"},
       "--check-timeout needs a number of seconds from 1 to 86400"},
      {{"--check", "/c", "--check-timeout", "86401", "file", "/r"},
       "--check-timeout needs a number of seconds from 1 to 86400"},
      {{"--check", "/c", "--check-timeout", "5s", "file", "/r"},
       "--check-timeout needs a number of seconds from 1 to 86400"},
      {{"--check"}, "--check needs an argument"},
  };
  for (const auto& [words, reason] : refused) {
    std::string error;
    EXPECT_FALSE(parse_view_command(words, &error)) << words.front();
    EXPECT_EQ(error, reason);
  }
}

}  // namespace
