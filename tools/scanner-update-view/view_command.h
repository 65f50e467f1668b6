// The viewer's command line and exit status: what it takes for itself
// before the updater's arguments, what it refuses among the updater's
// arguments, and how the updater's status and the messages seen make the
// status a script can rely on.
//
// The viewer's options live in one table (view_command.cpp): a new option is
// one row there and, when it needs one, a field of ViewCommand; the usage
// line and --help are made from the table.
#pragma once

#include <optional>
#include <string>
#include <vector>

// What the viewer does: run the updater, or answer by itself: --pending
// looks ahead at the steps an update would take (it takes the repository
// arguments), --rollback undoes the last installed step, --prune removes
// old backups and leftovers (retention.h).
// --hold keeps the installation at a revision until --release.
enum class ViewAction { run, help, version, status, pending, rollback, prune, hold, release };

struct ViewCommand {
  ViewAction action = ViewAction::run;
  bool dry_run = false;  // with --rollback or --prune: show what it would do, change nothing
  // --keep-backups: how many installed steps keep their backups (0: all);
  // -1 for an argument that is no such number.
  std::optional<long> keep_backups;
  bool verbose = false;
  bool quiet = false;
  std::optional<std::string> log_file;
  std::optional<std::string> password_file;
  // --rollback --to REV: roll back step by step until REV is installed.
  std::optional<std::string> rollback_to;
  // Whether a rollback holds the revision it reaches: --rollback --to holds
  // unless --no-hold; a single --rollback holds when --hold is given.
  bool hold_after_rollback = false;
  bool no_hold = false;
  // --hold [REV]: the revision to hold at (the installed one when not given).
  std::optional<std::string> hold_revision;
  bool json = false;  // with --status or --pending
  // --max-age with --status: seconds without a successful run before the
  // host needs attention; -1 for an argument that is no duration.
  std::optional<long long> max_age;
  std::optional<std::string> metrics_file;  // with an update run or --pending
  // --reinstall: the run takes the newest full image of the repository and
  // the steps after it even where the chain could be walked (a damaged tree).
  bool reinstall = false;
  // --include-phased ("include") or --exclude-phased ("exclude"), with an
  // update run or --pending: the value the updater's walk and the look
  // ahead read from kPhasedOverrideVariable.
  std::optional<std::string> phased;
  // --check PROGRAM with an update run: the health check run after a run
  // that installed a step (health_check.h); --check-timeout its limit in
  // seconds, -1 for an argument that is no such number.
  std::optional<std::string> check_program;
  std::optional<long> check_timeout;
  std::vector<std::string> updater_arguments;
};

// Reads "[viewer options] [--] <updater arguments>" (argv without the
// program name). The viewer's options come first; the first other word, or
// the word after "--", starts the updater's arguments. Nothing, with the
// reason in `error` when given, for an unknown "--" option, an option
// without its argument, two actions, an action with updater arguments
// (--pending: without them), --dry-run without --rollback or --prune, or
// --keep-backups without a count or beside another action than --prune.
std::optional<ViewCommand> parse_view_command(const std::vector<std::string>& words,
                                              std::string* error = nullptr);

// "usage: ..." for the viewer, with `name` as the program name: its options,
// then the updater's arguments it passes on, every repository kind among
// them.
std::string view_usage(const std::string& name);

// The usage line followed by one line per option, for --help.
std::string view_help(const std::string& name);

// The reason the viewer refuses to pass these updater arguments on, or
// nothing. Looks for the updater's options as its option parser would
// (clusters such as "-vt", arguments of -i/-l/-r/-s, options after the
// positional words, nothing after "--"): -l and -t are answered with a hint
// to --log, -i with a note that the link is the viewer's.
std::optional<std::string> refused_updater_arguments(const std::vector<std::string>& arguments);

// The positions in `arguments` of the updater's positional words (the
// repository kind and the words of its form), found as its option parser
// finds them: after the options and their arguments, everything after "--".
std::vector<std::size_t> positional_words(const std::vector<std::string>& arguments);

// "unknown repository kind 'WORD'" when the first positional word is none of
// the kinds the updater takes (ftp, ftp-socks, ftp-wwwproxy, http, https,
// file, mirrors); nothing otherwise, also when there is no positional word.
std::optional<std::string> unknown_repository_kind(const std::vector<std::string>& arguments);

// The updater's option letters among `arguments`, each once, in the order
// first seen, found as refused_updater_arguments finds them.
std::string updater_option_letters(const std::vector<std::string>& arguments);

// Whether `arguments` ask the updater for an install run: neither a
// retrieve-only run (-r) nor a signature listing (-s).
bool asks_to_install(const std::vector<std::string>& arguments);

// The position in `arguments` of the password word (the last word of the
// longer "ftp", "ftp-wwwproxy", "ftp-socks", "http" and "https" forms), found as the
// updater's option parser would find its positional words; nothing when the
// form has none.
std::optional<std::size_t> password_word(const std::vector<std::string>& arguments);

// The password word by which the updater reads its password from the first
// line of its standard input.
inline constexpr const char* kPasswordFromInput = "-";

// The updater's error messages that report a run with nothing to do
// ("No new updates to retrieve", "No files to signature") rather than a
// failure.
bool nothing_to_do_message(const std::string& text);

// The closing line of an install run ("Update finished.  Current version
// is ...", or "Update failed. ..."): the updater gives it only once the
// update index was fetched, whatever became of the steps after it.
bool run_summary_message(const std::string& text);

// How a run went, as far as the exit status is concerned.
struct RunOutcome {
  int wait_status = 0;          // the updater's status as waitpid gave it
  bool connected = false;       // the updater opened the link
  bool error_reported = false;  // a MSG_ERROR arrived that reports a failure
  bool stream_broken = false;   // the frames were malformed or cut
};

// The updater's own status when it is not 0 (128 + the signal when a signal
// ended it); otherwise 1 when the updater never connected, a MSG_ERROR
// arrived or the stream broke; else 0.
int view_exit_status(const RunOutcome& outcome);
