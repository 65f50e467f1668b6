// scanner-update-view: runs the scanner-update that sits beside it with a
// front-end link to itself, shows the updater's messages as its console
// would (with a live progress bar on a terminal), and ends with a status
// that tells a finished update from a failed one. Here the command line is
// read and each action wired to the part that does it: the run of the
// updater (event_loop.h), the password's way to it (password_input.h),
// --version (version_probe.h), --status, --pending, --rollback and the
// pruning of old backups (retention.h).

#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "base/unique_fd.h"
#include "driver/options.h"
#include "driver/settings.h"
#include "event_loop.h"
#include "health_check.h"
#include "installation/hold.h"
#include "installation/installation_facts.h"
#include "installation/installation_health.h"
#include "installation/installation_status.h"
#include "installation/operation_output.h"
#include "installation/retention.h"
#include "installation/rollback.h"
#include "installation/rollback_to.h"
#include "installation/viewer_state.h"
#include "link_view.h"
#include "password_input.h"
#include "pending.h"
#include "report/report.h"
#include "run_record.h"
#include "update/full_image_start.h"
#include "version_probe.h"
#include "view_command.h"
#include "viewer_text.h"

namespace {

// The directory of the viewer's own program file: the installation.
std::optional<std::string> own_directory() {
  char path[PATH_MAX];
  ssize_t length = ::readlink("/proc/self/exe", path, sizeof path - 1);
  if (length <= 0) return std::nullopt;
  std::string self(path, static_cast<std::size_t>(length));
  std::size_t slash = self.rfind('/');
  if (slash == std::string::npos) return std::nullopt;
  return self.substr(0, slash == 0 ? 1 : slash);
}

// The updater in the directory of the viewer's own program file.
std::optional<std::string> updater_path() {
  std::optional<std::string> directory = own_directory();
  if (!directory) return std::nullopt;
  return (directory->back() == '/' ? *directory : *directory + "/") + kUpdaterName;
}

// Works in the installation directory, as the updater does, so that its
// files and a relative "file" repository are found the same way.
bool enter_installation() {
  std::optional<std::string> directory = own_directory();
  if (directory && ::chdir(directory->c_str()) == 0) return true;
  say("cannot enter the installation directory");
  return false;
}

// Reads the repository arguments (the last `count` words of `argv`) into
// the settings with the updater's own parser, which also blanks a password
// in the viewer's command line. Only the repository forms and -v belong
// here; false for anything else.
bool take_repository_arguments(int argc, char** argv, std::size_t count) {
  std::vector<char*> words = {const_cast<char*>(kUpdaterName)};
  for (int i = argc - static_cast<int>(count); i < argc; ++i) words.push_back(argv[i]);
  words.push_back(nullptr);
  parse_options(static_cast<int>(words.size()) - 1, words.data());
  if (settings.interface_port != -1 || settings.log_file || settings.retrieve_dir ||
      settings.signature_dir || settings.timestamps_option) {
    return false;
  }
  set_default_user();
  return true;
}

// Runs `action`, one of the viewer's own commands that report through the
// updater's library, with its messages shown as those of an update run:
// the cause under an error, a hint where one helps, journal priorities.
// They go to `screen`: standard error where standard output carries JSON.
// With a `log` (an open --log file, else -1) its messages and every line it
// tells (also those a quiet run does not show) are logged as well.
int with_messages_viewed(const ViewCommand& command, bool verbose,
                         const std::function<int()>& action, int screen = STDOUT_FILENO,
                         int log = -1, bool quiet = false) {
  LinkView view(console_view_options(verbose), quiet, LinkOutputs{.screen = screen, .log = log},
                FailureContext{own_directory().value_or(""), command.updater_arguments,
                               command.keep_backups});
  set_message_sink([&view](MessageKind kind, const std::string& text) {
    view.take_message(Frame{kind, text});
  });
  if (log >= 0) {
    set_operation_log_writer(
        [log](const std::string& line, LineKind) { write_log_line(log, MSG_STATUS, line); });
  }
  int status = action();
  view.link_ended();
  set_operation_log_writer(nullptr);
  set_message_sink(nullptr);
  return status;
}

// The viewer's own usage for an updater command line with an unknown
// repository kind, which the updater would answer with its usage instead
// (options the viewer refuses, kinds left out). True when answered.
bool answered_unknown_kind(const ViewCommand& command) {
  std::optional<std::string> unknown = unknown_repository_kind(command.updater_arguments);
  if (!unknown) return false;
  say(*unknown);
  write_text(STDERR_FILENO, view_usage(kViewerName));
  return true;
}

int look_ahead(const ViewCommand& command, int argc, char** argv) {
  if (!enter_installation()) return kPendingFailed;
  if (!take_repository_arguments(argc, argv, command.updater_arguments.size())) {
    say("--pending takes the repository arguments and -v only");
    write_text(STDERR_FILENO, view_usage(kViewerName));
    return kPendingFailed;
  }
  // -v among the repository arguments counts as well as the viewer's own.
  bool verbose = command.verbose || settings.verbose != 0;
  set_verbose(verbose);
  PendingFindings findings;
  // With --json, standard output carries the one object and nothing else.
  int status = with_messages_viewed(
      command, verbose,
      [&findings, &command, verbose] {
        return show_pending_steps(findings, !command.json, verbose);
      },
      command.json ? STDERR_FILENO : STDOUT_FILENO);
  return record_pending_check(own_directory().value_or("."), status, std::time(nullptr), findings,
                              command.metrics_file, command.json);
}

// Opened as the updater opens its own log: never through a symbolic link,
// only a regular file.
UniqueFd open_view_log(const std::string& path) {
  UniqueFd fd(open_log_for_append(path.c_str()));
  if (fd && ::fcntl(fd.get(), F_SETFD, FD_CLOEXEC) != 0) return UniqueFd();
  return fd;
}

// --keep-backups after a finished run: the updater's lock went with it,
// the pruning takes it again. Its lines go to the run's `log` too.
int prune_after_run(const ViewCommand& command, int log) {
  if (!enter_installation()) return 1;
  return with_messages_viewed(
      command, command.verbose,
      [&command] {
        return prune_installation(static_cast<unsigned>(*command.keep_backups), false,
                                  command.quiet, command.verbose);
      },
      STDOUT_FILENO, log);
}

// The log that the last update run recorded in the viewer's state kept
// (--log), where --prune adds its lines; invalid when there is none or it
// cannot be opened (a warning: the pruning goes on without it).
UniqueFd last_run_log() {
  std::optional<std::string> path = read_viewer_state(own_directory().value_or(".")).log_file;
  if (!path) return UniqueFd();
  UniqueFd log = open_view_log(*path);
  if (!log) {
    say("cannot add to the log " + *path + ": " + std::strerror(errno), STDERR_FILENO,
        Priority::warning);
  }
  return log;
}

// --status: the installation's state from its files and the viewer's
// record, for people, or as one JSON object, and for monitoring scripts
// (exit status).
int show_status(const ViewCommand& command) {
  std::optional<std::string> directory = own_directory();
  if (!directory) {
    say("cannot find its own directory");
    return health_exit_status(Health::unknown);
  }
  InstallationFacts facts = gather_installation_facts(*directory);
  HealthVerdict verdict =
      judge_health(facts, std::time(nullptr), command.max_age.value_or(kDefaultMaxAgeSeconds));
  if (command.json) {
    write_text(STDOUT_FILENO, facts_json_with_health(facts, verdict));
  } else {
    write_text(STDOUT_FILENO, status_report(*directory, facts.status) + facts_report(facts) +
                                  health_report(verdict));
  }
  return health_exit_status(verdict.health);
}

// After --rollback or --prune, which may have changed the installation
// even when they failed part way (not after a dry run): the figures kept
// for monitoring refreshed. The action's status, else the refresh's.
int after_change(const ViewCommand& command, int status) {
  if (command.dry_run) return status;
  int refreshed = record_installation_change(own_directory().value_or("."));
  return status != 0 ? status : refreshed;
}

// Runs `action` in the installation directory and comes back to where the
// viewer stood (a relative "file" repository is found from there); -1 when
// the installation cannot be entered.
int in_installation(const std::function<int()>& action) {
  UniqueFd here(::open(".", O_PATH | O_DIRECTORY | O_CLOEXEC));
  if (!here || !enter_installation()) return -1;
  int status = action();
  if (::fchdir(here.get()) != 0) return -1;
  return status;
}

// --check as given, refused (said why) when the program is not safe to run.
std::optional<CheckSettings> take_check(const ViewCommand& command, bool& refused) {
  refused = false;
  if (!command.check_program) return std::nullopt;
  std::optional<std::string> directory = own_directory();
  if (!asks_to_install(command.updater_arguments)) {
    say("--check goes with an update run that installs (not -r or -s)");
  } else if (!directory) {
    say("cannot find its own directory");
  } else if (std::optional<std::string> fault =
                 check_program_fault(*command.check_program, *directory)) {
    say(*fault);
  } else {
    return CheckSettings{*command.check_program, *directory,
                         command.check_timeout.value_or(kDefaultCheckTimeout)};
  }
  refused = true;
  return std::nullopt;
}

// Health checks around an update run, with their messages viewed as the
// run's (health_check.h), written to the run's --log (`log`, or -1) as
// well; 0 or 1.
int around_run(const ViewCommand& command, const std::function<int()>& action, int log) {
  return with_messages_viewed(
      command, command.verbose, [&action] { return in_installation(action) == 0 ? 0 : 1; },
      STDOUT_FILENO, log, command.quiet);
}

}  // namespace

int main(int argc, char** argv) {
  set_operation_line_writer([](const std::string& line, LineKind kind) {
    write_text(STDOUT_FILENO, line + "\n",
               kind == LineKind::warning ? Priority::warning : Priority::info);
  });
  std::vector<std::string> words(argv + 1, argv + argc);
  std::string error;
  std::optional<ViewCommand> command = parse_view_command(words, &error);
  if (command) blank_password_word(argc, argv, *command);
  if (!command) {
    say(error);
    write_text(STDERR_FILENO, view_usage(kViewerName));
    return 1;
  }
  if (answered_unknown_kind(*command)) return 1;
  // The viewer works in the installation directory for some of its work;
  // the metrics file is the one the caller named from where it stands.
  if (command->metrics_file) {
    std::error_code failed;
    std::string caller = std::filesystem::current_path(failed).string();
    if (!failed) command->metrics_file = metrics_path_against(*command->metrics_file, caller);
  }
  // So is the log, whose path the record keeps for a later --prune.
  std::optional<std::string> log_path = command->log_file;
  if (log_path) {
    std::error_code failed;
    std::filesystem::path absolute = std::filesystem::absolute(*log_path, failed);
    if (!failed) log_path = absolute.lexically_normal().string();
  }
  // The look ahead reads it here, the updater in the environment it inherits.
  if (command->phased) ::setenv(kPhasedOverrideVariable, command->phased->c_str(), 1);
  switch (command->action) {
    case ViewAction::help:
      write_text(STDOUT_FILENO, view_help(kViewerName));
      return 0;
    case ViewAction::version:
      return show_versions(updater_path());
    case ViewAction::status:
      return show_status(*command);
    case ViewAction::pending:
      ::signal(SIGPIPE, SIG_IGN);
      return look_ahead(*command, argc, argv);
    case ViewAction::rollback:
      ::signal(SIGPIPE, SIG_IGN);
      if (!enter_installation()) return 1;
      return after_change(*command, with_messages_viewed(*command, command->verbose, [&command] {
        return roll_back_to(command->rollback_to, command->hold_after_rollback, command->dry_run,
                            std::time(nullptr));
      }));
    case ViewAction::hold:
      ::signal(SIGPIPE, SIG_IGN);
      if (!enter_installation()) return 1;
      return with_messages_viewed(*command, command->verbose, [&command] {
        return hold_installation(command->hold_revision, "held by hand", std::time(nullptr));
      });
    case ViewAction::release:
      ::signal(SIGPIPE, SIG_IGN);
      if (!enter_installation()) return 1;
      return with_messages_viewed(*command, command->verbose,
                                  [] { return release_installation(); });
    case ViewAction::prune: {
      ::signal(SIGPIPE, SIG_IGN);
      if (!enter_installation()) return 1;
      // What a dry run would do changes nothing: it is not logged.
      UniqueFd log = command->dry_run ? UniqueFd() : last_run_log();
      return after_change(
          *command,
          with_messages_viewed(
              *command, command->verbose,
              [&command] {
                return prune_installation(
                    static_cast<unsigned>(command->keep_backups.value_or(kDefaultKeptSteps)),
                    command->dry_run, command->quiet, command->verbose);
              },
              STDOUT_FILENO, log.get()));
    }
    case ViewAction::run:
      break;
  }
  if (std::optional<std::string> refused = refused_updater_arguments(command->updater_arguments)) {
    say(*refused);
    return 1;
  }
  // A reader that goes away must not end the viewer before the updater.
  ::signal(SIGPIPE, SIG_IGN);
  bool check_refused = false;
  const std::optional<CheckSettings> check = take_check(*command, check_refused);
  if (check_refused) return 1;

  UniqueFd log;
  if (command->log_file) {
    log = open_view_log(*command->log_file);
    if (!log) {
      write_text(STDERR_FILENO, "Unable to open logfile " + *command->log_file + "\n",
                 Priority::error);
      return 1;
    }
  }
  std::optional<std::string> updater = updater_path();
  if (!updater) {
    say(std::string("cannot find its own directory to start ") + kUpdaterName);
    return kCannotRun;
  }
  // The updater's own options stay as they are: the request reaches it in
  // its environment.
  if (command->reinstall) ::setenv(kReinstallVariable, "1", 1);
  std::optional<std::string> password;
  std::string problem;
  if (!take_password(*command, password, problem)) {
    say(problem);
    return 1;
  }
  const long long started = std::time(nullptr);
  // The retention policy reaches the updater by its environment, for a
  // step short of space; without --keep-backups it prunes nothing.
  if (command->keep_backups) {
    ::setenv(kKeepBackupsVariable, std::to_string(*command->keep_backups).c_str(), 1);
  } else {
    ::unsetenv(kKeepBackupsVariable);
  }
  std::optional<std::string> start;
  if (asks_to_install(command->updater_arguments)) {
    record_run_start(own_directory().value_or("."), std::time(nullptr));
    // Never by installing a step again: a rollback after a failed check
    // that a kill cut short is finished first, a check cut short made.
    const std::string hold_path = own_directory().value_or(".") + "/" + kHoldFile;
    if ((check || ::access(hold_path.c_str(), F_OK) == 0) &&
        around_run(
            *command,
            [&check, &start] { return prepare_checked_run(check, std::time(nullptr), start); },
            log.get()) != 0)
      return 1;
  }
  RunSeen seen;
  seen.arguments = command->updater_arguments;
  seen.log = log.get();
  seen.log_file = log_path;
  int status = follow_updater(*command, log.get(), *updater, command->updater_arguments, password,
                              seen.trace);
  // The check after a run that installed a step, before anything prunes
  // the backups a rollback needs; its lines go to the run's log too.
  if (check && start &&
      around_run(
          *command,
          [&check, &start] { return check_installed_run(*check, *start, std::time(nullptr)); },
          log.get()) != 0)
    status = status != 0 ? status : 1;
  // Pruning after a finished run only, and before the run is recorded,
  // whose backup bytes it changes.
  int pruned = status == 0 && command->keep_backups ? prune_after_run(*command, log.get()) : 0;
  std::optional<std::string> directory = own_directory();
  if (!directory) return status != 0 ? status : pruned;
  int recorded =
      record_update_run(*directory, status, started, std::time(nullptr), command->metrics_file,
                        asks_to_install(command->updater_arguments), seen, command->verbose);
  return recorded != 0 ? recorded : pruned;
}
