// The health check of --check PROGRAM: after a run that installed at least
// one step the viewer runs PROGRAM to learn whether the scanner still works
// on the revision reached. The program is taken only when it is safe to run
// as the viewer runs: an absolute path to a regular, executable file (not a
// symbolic link) owned by root or by the installation's owner that neither
// group nor others may write; it is refused before the run otherwise, as a
// password file is. It runs with no arguments, the installation as its
// working directory, SCANNER_UPDATE_FROM and SCANNER_UPDATE_TO in its
// environment and standard input from /dev/null, in a process group of its
// own; each line it writes (standard output and error) is handed on as it
// comes. Past its time limit the whole group is killed. Exit status 0 is
// healthy; any other end (a status, a signal, the time limit, a program that
// cannot be started) is a failed check.
#pragma once

#include <sys/types.h>

#include <functional>
#include <optional>
#include <string>

// The environment variables that tell the check which step it follows.
inline constexpr const char* kCheckFromVariable = "SCANNER_UPDATE_FROM";
inline constexpr const char* kCheckToVariable = "SCANNER_UPDATE_TO";

// --check-timeout when not given, in seconds.
inline constexpr long kDefaultCheckTimeout = 300;

// Why the check program at `path` is refused in the installation at
// `installation` (whose owner may own it as well as root), or nothing.
std::optional<std::string> check_program_fault(const std::string& path,
                                               const std::string& installation);

struct CheckOutcome {
  enum class Kind { healthy, failed, timed_out, not_run };
  Kind kind = Kind::not_run;
  int exit_status = 0;  // failed: the status it exited with, or
  int signal = 0;       // the signal that ended it
  std::string problem;  // not_run: why
};

// What a failed check did, in words: "exit 3", "killed by signal 6",
// "timed out after 300 s", "could not run: <why>"; "healthy".
std::string describe_outcome(const CheckOutcome& outcome, long timeout_seconds);

// Runs the check program `program` in `installation` for the step from
// `from` to `to`, each line of its output (without its line feed, at most
// 4096 bytes) handed to `line` as it arrives; within `timeout_seconds`.
// Returns once the program has ended and its output is closed, or at the
// time limit, its process group killed then.
CheckOutcome run_check(const std::string& program, const std::string& installation,
                       const std::string& from, const std::string& to, long timeout_seconds,
                       const std::function<void(const std::string&)>& line);

// The check as the command line gave it.
struct CheckSettings {
  std::string program;
  std::string installation;
  long timeout_seconds = kDefaultCheckTimeout;
};

// Before an update run, in the installation (the working directory): a
// rollback after a failed check that a kill cut short is finished (with or
// without a check given), and the check, when given, run on the restored
// revision; with a check, a check that a kill cut short is made now, then
// the check noted as due from the installed revision, which `start` is
// set to. 0, or -1 when the run must not go on (reported).
int prepare_checked_run(const std::optional<CheckSettings>& check, long long now,
                        std::optional<std::string>& start);

// After an update run that started from `start`, in the installation: when
// it installed a step, the check runs on the revision reached, its lines
// as verbose messages. When it fails, the run's steps are rolled back and
// held (installation/failed_check.h) and the check runs again on the
// restored revision; both outcomes are reported. 0 when the check passed
// or none was due, else 1.
int check_installed_run(const CheckSettings& check, const std::string& start, long long now);
