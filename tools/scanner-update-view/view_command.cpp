/*
 * Splits the viewer's command line into its own options and the words meant for the updater, and
 * answers questions about those words. One option table drives the parser, the usage line and the
 * help, so an entry there serves all three. The parser first applies the options to a ViewCommand
 * and checks how they combine only after the last one is read. The functions on the updater's
 * words share one walk over them, which reads letters and positions as the updater would. The end
 * of the code judges the updater's messages and turns an ended run into an exit status.
 */
#include "view_command.h"

#include <sys/wait.h>

#include <algorithm>
#include <cstring>

#include "installation/installation_health.h"

namespace {

// One option of the viewer. `argument` names its argument in the help, or
// is null for an option without one.
struct ViewOption {
  // Written with its dashes. The second character tells a long option, which may carry its
  // argument after "=", from a short one, which may not.
  const char* name;
  const char* argument;
  const char* help;
  // Gets an empty string for an option without an argument. It has no way to report a bad value,
  // so it stores a mark such as -1, which parse_view_command refuses after its loop.
  void (*apply)(ViewCommand& command, const std::string& argument);
};

void set_action(ViewCommand& command, ViewAction action) { command.action = action; }

// The second of --include-phased and --exclude-phased leaves a mark that
// parse_view_command refuses.
void set_phased(ViewCommand& command, const char* choice) {
  // The same choice given twice is harmless. Once the value is "both" it differs from either
  // choice, so a third option cannot clear the mark: include, exclude, include still ends as
  // "both".
  command.phased = command.phased && *command.phased != choice ? "both" : choice;
}

// A count of steps: decimal digits only, at most six of them; -1 otherwise.
long step_count(const std::string& text) {
  // Both tests come before std::stol, which throws on text without a number or on overflow. The
  // digit test also turns away signs and spaces, so "-1" and " 5" give -1, while "007" gives 7.
  if (text.empty() || text.size() > 6 || text.find_first_not_of("0123456789") != std::string::npos)
    return -1;
  return std::stol(text);
}

// A number of seconds from 1 to a day: decimal digits only; -1 otherwise.
long seconds_count(const std::string& text) {
  if (text.empty() || text.size() > 5 || text.find_first_not_of("0123456789") != std::string::npos)
    return -1;
  long seconds = std::stol(text);
  // Five digits are needed for 86400 but also let 99999 through, so the range is tested on the
  // number itself; "0" is refused here too.
  return seconds >= 1 && seconds <= 86400 ? seconds : -1;
}

// The order here is the order in the usage line and the help. The lambdas capture nothing, which
// is what lets them be stored as plain function pointers.
const ViewOption kViewOptions[] = {
    {"-v", nullptr, "show the verbose steps of the update",
     [](ViewCommand& c, const std::string&) { c.verbose = true; }},
    {"--quiet", nullptr,
     "print only errors and warnings, and the closing line of a failed run (for cron)",
     [](ViewCommand& c, const std::string&) { c.quiet = true; }},
    {"--log", "FILE", "append every message, with timestamps, to FILE",
     [](ViewCommand& c, const std::string& file) { c.log_file = file; }},
    {"--password-file", "FILE",
     "take the repository password from FILE (readable by its owner only); give \"-\" as "
     "the password word",
     [](ViewCommand& c, const std::string& file) { c.password_file = file; }},
    {"--reinstall", nullptr,
     "install the newest full image of the repository and the steps after it, even where "
     "the steps could be walked (repairs a damaged tree; backed up like a step)",
     [](ViewCommand& c, const std::string&) { c.reinstall = true; }},
    {"--status", nullptr, "show the state of the installation (no network)",
     [](ViewCommand& c, const std::string&) { set_action(c, ViewAction::status); }},
    {"--max-age", "DURATION",
     "with --status: how long a host may go without a successful run before it needs "
     "attention (such as 36h or 3d; 2d unless told)",
     [](ViewCommand& c, const std::string& text) {
       // A text that parse_duration cannot read becomes -1 rather than an empty value, which would
       // look as if the option had not been given.
       c.max_age = parse_duration(text).value_or(-1);
     }},
    {"--pending", nullptr,
     "list the steps an update would install now and their size (exit status 100 when there "
     "are some); takes the repository arguments",
     [](ViewCommand& c, const std::string&) { set_action(c, ViewAction::pending); }},
    {"--rollback", nullptr, "undo the last installed step from its backup",
     [](ViewCommand& c, const std::string&) { set_action(c, ViewAction::rollback); }},
    {"--to", "REV", "with --rollback: roll back step by step until REV is installed, and hold it",
     [](ViewCommand& c, const std::string& revision) { c.rollback_to = revision; }},
    {"--no-hold", nullptr, "with --rollback --to: leave the revision reached unheld",
     [](ViewCommand& c, const std::string&) { c.no_hold = true; }},
    {"--hold", nullptr,
     "[REV] keep the installation at REV (the installed revision unless given) until "
     "--release: no update installs a step past it; with --rollback, hold the revision reached",
     [](ViewCommand& c, const std::string&) { set_action(c, ViewAction::hold); }},
    {"--release", nullptr, "remove the hold: the next update installs the steps after it",
     [](ViewCommand& c, const std::string&) { set_action(c, ViewAction::release); }},
    {"--keep-backups", "N",
     "after a finished update, keep the backups of the last N installed steps only (0: all); "
     "with --prune, the number it keeps (3 unless told)",
     [](ViewCommand& c, const std::string& count) { c.keep_backups = step_count(count); }},
    {"--prune", nullptr,
     "remove the backups of all but the last installed steps and the leftovers in tmp/",
     [](ViewCommand& c, const std::string&) { set_action(c, ViewAction::prune); }},
    {"--dry-run", nullptr, "with --rollback or --prune: show what it would do, change nothing",
     [](ViewCommand& c, const std::string&) { c.dry_run = true; }},
    {"--json", nullptr, "with --status or --pending: print one JSON object instead of text",
     [](ViewCommand& c, const std::string&) { c.json = true; }},
    {"--metrics", "FILE",
     "after an update run or --pending, write the installation's state to FILE as Prometheus "
     "text (-FILE: skipped when FILE's directory does not exist)",
     [](ViewCommand& c, const std::string& file) { c.metrics_file = file; }},
    {"--include-phased", nullptr,
     "with an update run or --pending: take every phased step now (not one halted at 0%)",
     [](ViewCommand& c, const std::string&) { set_phased(c, "include"); }},
    {"--exclude-phased", nullptr,
     "with an update run or --pending: take no phased step until it is released to 100% of "
     "hosts",
     [](ViewCommand& c, const std::string&) { set_phased(c, "exclude"); }},
    {"--check", "PROGRAM",
     "after an update run that installed a step, run PROGRAM (an absolute path) to test the "
     "scanner; when it fails, roll the run's steps back and hold them",
     [](ViewCommand& c, const std::string& program) { c.check_program = program; }},
    {"--check-timeout", "SECONDS",
     "with --check: kill the check and its process group past SECONDS (300 unless told)",
     [](ViewCommand& c, const std::string& text) { c.check_timeout = seconds_count(text); }},
    {"--version", nullptr, "show the versions of the viewer and of the updater",
     [](ViewCommand& c, const std::string&) { set_action(c, ViewAction::version); }},
    {"--help", nullptr, "show this help",
     [](ViewCommand& c, const std::string&) { set_action(c, ViewAction::help); }},
};

// Looks a word up in the table and returns a pointer into it, or null. With "--log=run.txt" the
// part after "=" goes to inline_argument and the flag is set; with a bare "--log" the flag stays
// false and the caller takes the next word.
const ViewOption* find_option(const std::string& word, std::string& inline_argument,
                              bool& has_inline_argument) {
  has_inline_argument = false;
  for (const ViewOption& option : kViewOptions) {
    if (word == option.name) return &option;
    std::string prefix = std::string(option.name) + "=";
    // The "=" in the prefix keeps "--check" from matching "--check-timeout=5". An option without
    // an argument has no "=" form, so "--quiet=1" finds no entry and is refused as unknown.
    if (option.argument && option.name[1] == '-' && word.rfind(prefix, 0) == 0) {
      inline_argument = word.substr(prefix.size());
      has_inline_argument = true;
      return &option;
    }
  }
  return nullptr;
}

// The repository forms the updater takes, with the words after the kind.
struct RepositoryKind {
  // Compared letter for letter with the first positional word, while `words` serves the usage text
  // alone. A new kind that takes a password also needs its word count in password_word.
  const char* name;
  const char* words;
};

const RepositoryKind kRepositoryKinds[] = {
    {"ftp", "host path [user password]"},
    {"ftp-socks", "proxyhost proxyport host path [user password]"},
    {"ftp-wwwproxy", "proxyhost host path [user password]"},
    {"http", "host path"},
    {"https", "host path [user password]"},
    {"file", "path"},
    {"mirrors", "listfile"},
};

// Lets a refusal be a single return statement; a caller that does not want the reason may pass
// null.
std::optional<ViewCommand> refuse(std::string* error, const std::string& reason) {
  if (error) *error = reason;
  return std::nullopt;
}

}  // namespace

// Reads viewer options up to "--" or the first word that is neither in the table nor starts with
// "--", and leaves the rest to the updater. From "--quiet -v http host path" the viewer takes two
// options and the updater gets three words; a -v after "http" would stay with the updater. The
// checks after the loop return at the first conflict, so their order decides which message the
// user sees.
std::optional<ViewCommand> parse_view_command(const std::vector<std::string>& words,
                                              std::string* error) {
  ViewCommand command;
  // Counts changes of the action, not options: "--status --status" counts one and is accepted,
  // "--status --prune" counts two and is refused.
  int actions = 0;
  bool installation_action = false;  // --pending, --rollback, --prune, --hold, --release
  bool holding = false;              // --hold or --release
  std::size_t i = 0;
  for (; i < words.size(); ++i) {
    const std::string& word = words[i];
    // This "--" is dropped, so the updater does not see it. A second one would stay among the
    // updater's words.
    if (word == "--") {
      ++i;
      break;
    }
    std::string argument;
    bool has_inline_argument = false;
    const ViewOption* option = find_option(word, argument, has_inline_argument);
    if (!option) {
      // The updater has no long options, so such a word was meant for the
      // viewer.
      if (word.rfind("--", 0) == 0) return refuse(error, "unknown option " + word);
      break;
    }
    if (option->argument && !has_inline_argument) {
      // The next word is taken as it stands, even when it begins with dashes.
      if (++i == words.size())
        return refuse(error, std::string(option->name) + " needs an argument");
      argument = words[i];
    }
    // Catches both "--log=" and an empty word after "--log", such as an unset shell variable in
    // quotes.
    if (option->argument && argument.empty()) {
      return refuse(error, std::string(option->name) + " needs a non-empty argument");
    }
    // Kept because apply may overwrite the action, and the pairing of --rollback with --hold below
    // needs the earlier one.
    ViewAction before = command.action;
    option->apply(command, argument);
    // "--rollback --hold" (either order) is a rollback that holds.
    if (command.action == ViewAction::hold && before == ViewAction::rollback) {
      // --hold has just replaced the rollback, so it is put back. Neither branch for the pair
      // raises the count, which stays at the one that the first of the two options added.
      command.action = ViewAction::rollback;
      command.hold_after_rollback = true;
    } else if (command.action == ViewAction::rollback && before == ViewAction::hold) {
      command.hold_after_rollback = true;
    } else if (command.action != before) {
      ++actions;
    }
    // Tested after each option and not reset, so the flags remember an action that a later option
    // replaces: "--pending --status" ends as status with installation_action still set.
    if (command.action == ViewAction::pending || command.action == ViewAction::rollback ||
        command.action == ViewAction::prune)
      installation_action = true;
    if (command.action == ViewAction::hold || command.action == ViewAction::release)
      holding = installation_action = true;
  }
  // Tested first because holding also sets installation_action, so the next check would otherwise
  // answer with a message that does not name --hold.
  if (actions > 1 && holding) {
    return refuse(error, "--hold and --release go without another action");
  }
  if (actions > 1 && installation_action) {
    return refuse(error, "--pending, --rollback and --prune go without another action");
  }
  if (actions > 1) return refuse(error, "--help, --version and --status go alone");
  // When the options used up all the words, i equals the size and the list is empty.
  command.updater_arguments.assign(words.begin() + static_cast<std::ptrdiff_t>(i), words.end());
  if (command.dry_run && command.action != ViewAction::rollback &&
      command.action != ViewAction::prune) {
    return refuse(error, "--dry-run goes with --rollback or --prune");
  }
  // A bad value is reported before a bad combination. The test is for below zero because 0 is a
  // valid count that keeps all backups.
  if (command.keep_backups && *command.keep_backups < 0) {
    return refuse(error, "--keep-backups needs a number of steps (0 keeps all)");
  }
  if (command.keep_backups && command.action != ViewAction::run &&
      command.action != ViewAction::prune) {
    return refuse(error, "--keep-backups goes with an update run or --prune");
  }
  if (command.max_age && *command.max_age < 0) {
    return refuse(error, "--max-age needs a duration such as 36h or 2d");
  }
  if (command.max_age && command.action != ViewAction::status) {
    return refuse(error, "--max-age goes with --status");
  }
  if (command.reinstall && command.action != ViewAction::run) {
    return refuse(error, "--reinstall goes with an update run");
  }
  if (command.json && command.action != ViewAction::status &&
      command.action != ViewAction::pending) {
    return refuse(error, "--json goes with --status or --pending");
  }
  if (command.metrics_file && command.action != ViewAction::run &&
      command.action != ViewAction::pending) {
    return refuse(error, "--metrics goes with an update run or --pending");
  }
  // An empty optional compares unequal to the text, so this needs no test for presence. It comes
  // before the check of the action so that the clash itself is named.
  if (command.phased == "both") {
    return refuse(error, "--include-phased and --exclude-phased exclude each other");
  }
  if (command.phased && command.action != ViewAction::run &&
      command.action != ViewAction::pending) {
    return refuse(error,
                  "--include-phased and --exclude-phased go with an update run or --pending");
  }
  if (command.check_timeout && *command.check_timeout < 0) {
    return refuse(error, "--check-timeout needs a number of seconds from 1 to 86400");
  }
  if (command.check_timeout && !command.check_program) {
    return refuse(error, "--check-timeout goes with --check");
  }
  if (command.check_program && command.action != ViewAction::run) {
    return refuse(error, "--check goes with an update run");
  }
  if (installation_action && command.log_file) {
    return refuse(error, "--log goes with an update run");
  }
  // A look ahead takes repository words as a run does, so it returns before the last check, which
  // refuses them for other actions.
  if (command.action == ViewAction::pending) {
    if (command.updater_arguments.empty()) {
      return refuse(error, "--pending needs the repository arguments");
    }
    return command;
  }
  if ((command.rollback_to || command.no_hold) && command.action != ViewAction::rollback) {
    return refuse(error, "--to and --no-hold go with --rollback");
  }
  // The check above has made sure this is a rollback. "--rollback --to 1.1" therefore holds 1.1
  // without --hold being given, and adding --no-hold leaves the flag as it was. The next check
  // relies on this having been settled.
  if (command.rollback_to && !command.no_hold) command.hold_after_rollback = true;
  if (command.no_hold && command.hold_after_rollback && !command.rollback_to) {
    return refuse(error, "--hold and --no-hold go one at a time");
  }
  // The revision is not an option, so it ended the loop and landed among the updater's words. It
  // is moved to hold_revision and the list emptied: "--hold 1.2" leaves no words behind. An option
  // written after the revision counts as a second word and is refused.
  if (command.action == ViewAction::hold) {
    if (command.updater_arguments.size() > 1) {
      return refuse(error, "--hold takes one revision at most");
    }
    if (!command.updater_arguments.empty()) command.hold_revision = command.updater_arguments[0];
    command.updater_arguments.clear();
    return command;
  }
  if (command.action == ViewAction::release && !command.updater_arguments.empty()) {
    return refuse(error, "--release takes no arguments");
  }
  if (command.action == ViewAction::rollback && !command.updater_arguments.empty()) {
    return refuse(error, "--rollback takes no scanner-update arguments");
  }
  if (command.action == ViewAction::prune && !command.updater_arguments.empty()) {
    return refuse(error, "--prune takes no scanner-update arguments");
  }
  if (command.action != ViewAction::run && !command.updater_arguments.empty()) {
    return refuse(error, "--help, --version and --status take no scanner-update arguments");
  }
  return command;
}

// Built from the two tables, giving pieces such as " [--log FILE]" for the options and one
// indented line for each repository kind.
std::string view_usage(const std::string& name) {
  std::string usage = "usage: " + name;
  for (const ViewOption& option : kViewOptions) {
    usage += std::string(" [") + option.name;
    if (option.argument) usage += std::string(" ") + option.argument;
    usage += "]";
  }
  usage += " [--] <scanner-update arguments>\n";
  usage += "  where <scanner-update arguments> are [-v] [-r dir] and one of\n";
  for (const RepositoryKind& kind : kRepositoryKinds) {
    usage += std::string("    ") + kind.name + " " + kind.words + "\n";
  }
  return usage + "  or -s dir\n";
}

std::string view_help(const std::string& name) {
  std::string help = view_usage(name) +
                     "\nRuns the scanner-update beside it and shows its messages; the exit "
                     "status tells\na finished update (0) from a failed one.\n\n";
  for (const ViewOption& option : kViewOptions) {
    std::string left = std::string("  ") + option.name;
    if (option.argument) left += std::string(" ") + option.argument;
    // Help texts start in column 18, or two spaces past a longer option. "  --log FILE" has 12
    // characters and is padded to 18; "  --keep-backups N" has 18 and grows to 20. The size is at
    // least two above the old one, so nothing is cut off.
    left.resize(std::max<std::size_t>(left.size() + 2, 18), ' ');
    help += left + option.help + "\n";
  }
  return help;
}

namespace {

// The updater's words as its option parser reads them: the option letters,
// each once in the order first seen (an argument of -i, -l, -r or -s is the
// rest of its word or else the next word), and the positions of the
// positional words (everything after "--" among them).
struct UpdaterWords {
  std::string letters;
  // Indexes into the argument list rather than copies, so that a caller can tell which word to
  // replace, as password_word needs.
  std::vector<std::size_t> positional;
};

// From "-vr dir http host path" this gives the letters "vr" and the positions 2, 3 and 4: "dir"
// belongs to -r and is skipped. Options are still recognised after positional words, until a "--".
UpdaterWords read_updater_words(const std::vector<std::string>& arguments) {
  UpdaterWords words;
  for (std::size_t i = 0; i < arguments.size(); ++i) {
    const std::string& word = arguments[i];
    if (word == "--") {
      for (++i; i < arguments.size(); ++i) words.positional.push_back(i);
      break;
    }
    // A lone "-" is positional, which lets it stand as the password word.
    if (word.size() < 2 || word[0] != '-') {
      words.positional.push_back(i);
      continue;
    }
    for (std::size_t at = 1; at < word.size(); ++at) {
      char letter = word[at];
      if (words.letters.find(letter) == std::string::npos) words.letters += letter;
      if (std::strchr("ilrs", letter)) {
        // A letter at the end of its word takes the next word, whatever that is; otherwise the
        // rest of this word is the argument and must not be read as letters. So "-rlt" gives only
        // "r". When no next word exists, i passes the end and the outer loop stops.
        if (at + 1 == word.size()) ++i;
        break;
      }
    }
  }
  return words;
}

}  // namespace

std::string updater_option_letters(const std::vector<std::string>& arguments) {
  return read_updater_words(arguments).letters;
}

// Works on the letters, so -l is also found inside "-vl", while a directory named after -r cannot
// be mistaken for options.
std::optional<std::string> refused_updater_arguments(const std::vector<std::string>& arguments) {
  const std::string letters = updater_option_letters(arguments);
  if (letters.find_first_of("lt") != std::string::npos) {
    return std::string(
        "the updater's -l and -t cannot be used through the viewer: use --log "
        "FILE (its lines carry timestamps)");
  }
  if (letters.find('i') != std::string::npos)
    return std::string("-i is the viewer's own link to the updater: leave it out");
  return std::nullopt;
}

// Either letter is enough, also when joined to others as in "-vs dir". Without arguments the
// answer is true.
bool asks_to_install(const std::vector<std::string>& arguments) {
  return updater_option_letters(arguments).find_first_of("rs") == std::string::npos;
}

std::vector<std::size_t> positional_words(const std::vector<std::string>& arguments) {
  return read_updater_words(arguments).positional;
}

std::optional<std::string> unknown_repository_kind(const std::vector<std::string>& arguments) {
  std::vector<std::size_t> positional = positional_words(arguments);
  // No kind at all is not an unknown kind: "-s dir" has no positional words and passes.
  if (positional.empty()) return std::nullopt;
  const std::string& kind = arguments[positional[0]];
  for (const RepositoryKind& known : kRepositoryKinds) {
    if (kind == known.name) return std::nullopt;
  }
  return "unknown repository kind '" + kind + "'";
}

// Goes by the exact number of positional words, the kind included. In "-v ftp host path user -"
// the positions are 1 to 5, so the count is 5 and the answer is 5, the last word. With the user
// and password left out the count is 3 and there is no password word.
std::optional<std::size_t> password_word(const std::vector<std::string>& arguments) {
  std::vector<std::size_t> positional = positional_words(arguments);
  if (positional.empty()) return std::nullopt;
  const std::string& keyword = arguments[positional[0]];
  std::size_t count = positional.size();
  if ((keyword == "ftp" && count == 5) || (keyword == "ftp-wwwproxy" && count == 6) ||
      (keyword == "ftp-socks" && count == 7) ||
      ((keyword == "http" || keyword == "https") && count == 5))
    return positional.back();
  return std::nullopt;
}

bool nothing_to_do_message(const std::string& text) {
  return text == "No new updates to retrieve" || text == "No files to signature";
}

// Only the start is compared because the version follows it. Both spaces after the full stop are
// part of the match.
bool run_summary_message(const std::string& text) {
  return text.starts_with("Update finished.  Current version is ") ||
         text.starts_with("Update failed.  Current version is ");
}

// A death by signal is reported as shells do, 128 plus the signal number, so signal 9 gives 137. A
// nonzero exit of the updater is passed on unchanged and comes before anything the link told.
int view_exit_status(const RunOutcome& outcome) {
  if (WIFSIGNALED(outcome.wait_status)) return 128 + WTERMSIG(outcome.wait_status);
  if (WIFEXITED(outcome.wait_status) && WEXITSTATUS(outcome.wait_status) != 0) {
    return WEXITSTATUS(outcome.wait_status);
  }
  // An exit of 0 alone does not count as success: the link must have connected and stayed whole,
  // and no error may have been reported over it.
  if (!outcome.connected || outcome.error_reported || outcome.stream_broken) return 1;
  return 0;
}
