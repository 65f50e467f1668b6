// The viewer's options for monitoring: --json and --metrics, and the
// actions each goes with.
#include <gtest/gtest.h>

#include "view_command.h"

namespace {

// Each word list is parsed on its own: a row with a null `error` must be accepted, any other
// refused with exactly that text. What counts is the action beside an option, not the order:
// --json passes both before and after --pending.
TEST(MonitoringOptions, GoWithTheirActions) {
  struct Case {
    std::vector<std::string> words;
    const char* error;  // nullptr: accepted
  };
  const Case cases[] = {
      {{"--status", "--json"}, nullptr},
      {{"--json", "--pending", "file", "repo"}, nullptr},
      {{"--pending", "--json", "--metrics", "/m.prom", "file", "repo"}, nullptr},
      {{"--metrics", "-/var/m.prom", "--quiet", "file", "repo"}, nullptr},
      {{"--metrics=/m.prom", "file", "repo"}, nullptr},
      {{"--json", "file", "repo"}, "--json goes with --status or --pending"},
      {{"--json", "--rollback"}, "--json goes with --status or --pending"},
      {{"--status", "--metrics", "/m.prom"}, "--metrics goes with an update run or --pending"},
      {{"--rollback", "--metrics", "/m.prom"}, "--metrics goes with an update run or --pending"},
      {{"--metrics"}, "--metrics needs an argument"},
      {{"--metrics=", "file", "repo"}, "--metrics needs a non-empty argument"},
  };
  for (const Case& c : cases) {
    std::string error;
    std::optional<ViewCommand> command = parse_view_command(c.words, &error);
    EXPECT_EQ(command.has_value(), c.error == nullptr) << c.words[0] << " " << error;
    // Only refused rows have their text compared; what an accepted row leaves in `error` is not
    // checked.
    if (c.error) {
      EXPECT_EQ(error, c.error);
    }
  }
  // The value starts with a dash and is still taken as the argument of --metrics; neither word may
  // reach the updater arguments.
  std::optional<ViewCommand> command =
      parse_view_command({"--metrics", "-/var/m.prom", "file", "repo"});
  // Ends the test on a refusal, since the lines below dereference `command`.
  ASSERT_TRUE(command);
  EXPECT_EQ(command->metrics_file, "-/var/m.prom");
  EXPECT_EQ(command->updater_arguments, (std::vector<std::string>{"file", "repo"}));
  EXPECT_FALSE(command->json);
  EXPECT_TRUE(parse_view_command({"--status", "--json"})->json);
}

}  // namespace

namespace {

// A row with -r or -s as an option must not count as an install, also when letters are joined:
// "-vrgot" stands for -v and then -r with the argument "got".
TEST(MonitoringOptions, OnlyAnInstallRunIsRecorded) {
  struct Case {
    std::vector<std::string> arguments;
    bool install;
  };
  const Case cases[] = {
      {{"file", "repo"}, true},
      {{"-v", "ftp", "host", "pub"}, true},
      {{"-r", "got", "file", "repo"}, false},
      {{"-vrgot", "file", "repo"}, false},
      {{"-s", "got"}, false},
      {{"file", "repo", "-s", "got"}, false},  // options after the positional words
      {{"-i", "-r", "file", "repo"}, true},    // "-r" is -i's argument
      {{"--", "-r", "repo"}, true},            // nothing after "--" is an option
  };
  for (const Case& c : cases) EXPECT_EQ(asks_to_install(c.arguments), c.install) << c.arguments[0];
}

}  // namespace
