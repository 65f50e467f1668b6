/*
 * Runs a check program on an installation after an update and rolls the run's steps back when the
 * check does not pass. prepare_checked_run comes before the steps: it finishes a rollback left
 * half done, makes a check that was cut short, and notes the starting revision in kCheckDueFile.
 * check_installed_run comes after them with that same start and leaves the verdict to
 * check_reached. The note outlives a kill, which is how the next run learns that a check is still
 * owed. run_check does the process work beneath: fork, output pipe, time limit and exit status.
 */
#include "health_check.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <vector>

#include "base/installation_layout.h"
#include "base/unique_fd.h"
#include "installation/failed_check.h"
#include "report/report.h"
#include "report/terminal_text.h"
#include "revision/revision_file.h"

extern char** environ;

namespace {

// The longest line handed on; a longer one is cut into pieces this long.
constexpr std::size_t kMaxCheckLine = 4096;

long long monotonic_milliseconds() {
  timespec now{};
  ::clock_gettime(CLOCK_MONOTONIC, &now);
  // The monotonic clock keeps a change of the system time from stretching or cutting the time
  // limit.
  return static_cast<long long>(now.tv_sec) * 1000 + now.tv_nsec / 1000000;
}

// The environment of the check: the viewer's own, with the step's two
// revisions in place of any values the variables had.
std::vector<std::string> check_environment(const std::string& from, const std::string& to) {
  std::vector<std::string> variables;
  // The "=" belongs to the prefix, so a variable whose name merely begins the same way is kept.
  const std::string from_prefix = std::string(kCheckFromVariable) + "=";
  const std::string to_prefix = std::string(kCheckToVariable) + "=";
  for (char** entry = environ; entry && *entry; ++entry) {
    std::string variable(*entry);
    if (variable.starts_with(from_prefix) || variable.starts_with(to_prefix)) continue;
    variables.push_back(std::move(variable));
  }
  variables.push_back(from_prefix + from);
  variables.push_back(to_prefix + to);
  return variables;
}

// The child's side, between fork and exec: only async-signal-safe calls.
// Tells the parent errno on `report` when the program cannot be started.
[[noreturn]] void start_check(const char* program, const char* installation, char* const argv[],
                              char* const envp[], int input, int output, int report) {
  ::setpgid(0, 0);
  // A blocked signal stays blocked and an ignored one ignored across execve, so both are reset
  // here or the program would inherit the viewer's.
  sigset_t none;
  ::sigemptyset(&none);
  ::sigprocmask(SIG_SETMASK, &none, nullptr);
  ::signal(SIGPIPE, SIG_DFL);
  // The copies dup2 makes do not carry the close-on-exec flag of the originals. Both output
  // streams share one pipe, so their lines arrive in the order written.
  if (::dup2(input, STDIN_FILENO) < 0 || ::dup2(output, STDOUT_FILENO) < 0 ||
      ::dup2(output, STDERR_FILENO) < 0 || ::chdir(installation) != 0) {
    int error = errno;
    (void)!::write(report, &error, sizeof error);
    ::_exit(127);
  }
  ::execve(program, argv, envp);
  // Reached only when execve failed. On success the report pipe closes by its close-on-exec flag,
  // and the parent reads its end instead of a number.
  int error = errno;
  (void)!::write(report, &error, sizeof error);
  ::_exit(127);
}

// Collects the output into lines and hands each whole one on.
class LineCollector {
 public:
  explicit LineCollector(const std::function<void(const std::string&)>& line) : line_(line) {}

  // Chunks may split a line anywhere; the unfinished part waits in pending_ for the next call or
  // for finish().
  void take(const char* data, std::size_t size) {
    for (std::size_t i = 0; i < size; ++i) {
      if (data[i] == '\n') {
        line_(pending_);
        pending_.clear();
        continue;
      }
      pending_ += data[i];
      // Bounds the memory a program that never ends its line can take: 5000 bytes without a
      // newline come out as 4096 and then 904.
      if (pending_.size() == kMaxCheckLine) {
        line_(pending_);
        pending_.clear();
      }
    }
  }

  void finish() {
    if (!pending_.empty()) line_(pending_);
    pending_.clear();
  }

 private:
  // A reference, not a copy: the function must outlive the collector.
  const std::function<void(const std::string&)>& line_;
  std::string pending_;
};

// Reads what `fd` holds now; false at its end (or a failure).
bool read_available(int fd, LineCollector& lines) {
  char buffer[4096];
  ssize_t got = ::read(fd, buffer, sizeof buffer);
  if (got > 0) {
    lines.take(buffer, static_cast<std::size_t>(got));
    return true;
  }
  // Having no data yet, or being interrupted, is not the end of the output; a read of 0 bytes is.
  return got < 0 && (errno == EAGAIN || errno == EINTR);
}

CheckOutcome not_run(const std::string& problem) {
  CheckOutcome outcome;
  outcome.kind = CheckOutcome::Kind::not_run;
  outcome.problem = problem;
  return outcome;
}

}  // namespace

std::optional<std::string> check_program_fault(const std::string& path,
                                               const std::string& installation) {
  if (path.empty() || path[0] != '/') return "the check program " + path + " is no absolute path";
  struct stat info;
  // lstat looks at the path itself, so a symbolic link is refused below as no regular file.
  if (::lstat(path.c_str(), &info) != 0) {
    return "cannot find the check program " + path + ": " + std::strerror(errno);
  }
  struct stat owner;
  if (::stat(installation.c_str(), &owner) != 0) {
    return "cannot find the installation " + installation + ": " + std::strerror(errno);
  }
  if (!S_ISREG(info.st_mode)) return "the check program " + path + " is no regular file";
  if (info.st_uid != 0 && info.st_uid != owner.st_uid) {
    return "the check program " + path + " must be owned by root or by the installation's owner";
  }
  // 022 is octal for the write bits of group and others: mode 0775 leaves 020 and is refused, 0755
  // leaves 0 and passes.
  if ((info.st_mode & 022) != 0) {
    return "the check program " + path + " must not be writable by group or others";
  }
  if (::access(path.c_str(), X_OK) != 0) {
    return "the check program " + path + " is not executable: " + std::strerror(errno);
  }
  return std::nullopt;
}

std::string describe_outcome(const CheckOutcome& outcome, long timeout_seconds) {
  switch (outcome.kind) {
    case CheckOutcome::Kind::healthy:
      return "healthy";
    case CheckOutcome::Kind::failed:
      if (outcome.signal != 0) return "killed by signal " + std::to_string(outcome.signal);
      return "exit " + std::to_string(outcome.exit_status);
    case CheckOutcome::Kind::timed_out:
      return "timed out after " + std::to_string(timeout_seconds) + " s";
    case CheckOutcome::Kind::not_run:
      return "could not run: " + outcome.problem;
  }
  return "unknown";
}

// Blocks until the program and its output have ended or the limit is reached. `line` is called on
// this thread meanwhile, and also for output still in the pipe after a kill.
CheckOutcome run_check(const std::string& program, const std::string& installation,
                       const std::string& from, const std::string& to, long timeout_seconds,
                       const std::function<void(const std::string&)>& line) {
  // Everything the child needs is made before the fork.
  std::vector<std::string> environment = check_environment(from, to);
  std::vector<char*> envp;
  for (std::string& variable : environment) envp.push_back(variable.data());
  envp.push_back(nullptr);
  std::string program_word = program;
  char* const argv[] = {program_word.data(), nullptr};

  UniqueFd input(::open("/dev/null", O_RDONLY | O_CLOEXEC));
  int output_ends[2], report_ends[2];
  if (!input) return not_run(std::string("cannot open /dev/null: ") + std::strerror(errno));
  if (::pipe2(output_ends, O_CLOEXEC) != 0) return not_run(std::strerror(errno));
  UniqueFd output_read(output_ends[0]), output_write(output_ends[1]);
  if (::pipe2(report_ends, O_CLOEXEC) != 0) return not_run(std::strerror(errno));
  UniqueFd report_read(report_ends[0]), report_write(report_ends[1]);

  // Taken before the fork, so the time to start the program counts towards the limit.
  const long long deadline = monotonic_milliseconds() + timeout_seconds * 1000;
  pid_t pid = ::fork();
  if (pid < 0) return not_run(std::string("cannot start it: ") + std::strerror(errno));
  if (pid == 0) {
    start_check(program.c_str(), installation.c_str(), argv, envp.data(), input.get(),
                output_write.get(), report_write.get());
  }
  // Set on both sides, so that the group exists whichever runs first.
  ::setpgid(pid, pid);
  // The parent must give up its write ends: while it held them, neither pipe would ever come to
  // its end, and the read of the report below could wait forever.
  output_write.reset();
  report_write.reset();
  ::fcntl(output_read.get(), F_SETFL, O_NONBLOCK);

  // The child's end is seen on a pidfd, which poll waits for beside the
  // output; the child is reaped only after its group was dealt with, so
  // that its number stays its own meanwhile.
  UniqueFd child(static_cast<int>(::syscall(SYS_pidfd_open, pid, 0)));
  if (!child) {
    // Saved because kill and waitpid may overwrite errno before the message is made.
    const int error = errno;
    ::kill(-pid, SIGKILL);
    while (::waitpid(pid, nullptr, 0) < 0 && errno == EINTR) {
    }
    return not_run(std::string("cannot watch it: ") + std::strerror(error));
  }
  LineCollector lines(line);
  bool output_open = true;
  bool ended = false;
  for (;;) {
    // Both must be over: the program may leave output in the pipe when it ends, or a process of
    // its own that still writes there.
    if (ended && !output_open) break;
    long long left = deadline - monotonic_milliseconds();
    if (left <= 0) break;
    pollfd watched[2] = {{output_read.get(), static_cast<short>(output_open ? POLLIN : 0), 0},
                         {child.get(), static_cast<short>(ended ? 0 : POLLIN), 0}};
    // The cap keeps the wait within an int. With 100 s left, poll waits at most 60 s and the loop
    // then works out the rest anew.
    int ready = ::poll(watched, 2, static_cast<int>(std::min<long long>(left, 60000)));
    if (ready < 0 && errno != EINTR) break;
    if (ready <= 0) continue;
    // A hangup is read as well, since data may remain in the pipe after the last writer has closed
    // it.
    if (output_open && (watched[0].revents & (POLLIN | POLLHUP | POLLERR)))
      output_open = read_available(output_read.get(), lines);
    if (watched[1].revents & POLLIN) ended = true;
  }
  bool timed_out = false;
  if (!ended || output_open) {
    // Past the limit: the program, or what it left running with its output,
    // goes with its whole group.
    ::kill(-pid, SIGKILL);
    // A program that ended by itself is judged by its exit status, even if a process it left
    // behind held the output open until the limit.
    timed_out = !ended;
  }
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  // What the killed group wrote last.
  while (output_open) {
    // A timeout of 0 takes only what is already there, so a process that left the group and still
    // holds the pipe cannot stall the viewer.
    pollfd watched{output_read.get(), POLLIN, 0};
    if (::poll(&watched, 1, 0) <= 0) break;
    output_open = read_available(output_read.get(), lines);
  }
  lines.finish();

  int exec_error = 0;
  // An errno here outranks the exit status: the child then left with 127, which would otherwise
  // look like the program's own verdict.
  if (::read(report_read.get(), &exec_error, sizeof exec_error) ==
      static_cast<ssize_t>(sizeof exec_error)) {
    return not_run(std::strerror(exec_error));
  }
  CheckOutcome outcome;
  if (timed_out) {
    outcome.kind = CheckOutcome::Kind::timed_out;
  } else if (WIFEXITED(status) && WEXITSTATUS(status) == 0) {
    outcome.kind = CheckOutcome::Kind::healthy;
  } else {
    outcome.kind = CheckOutcome::Kind::failed;
    if (WIFSIGNALED(status)) outcome.signal = WTERMSIG(status);
    if (WIFEXITED(status)) outcome.exit_status = WEXITSTATUS(status);
  }
  return outcome;
}

namespace {

// Runs the check from `from` to `to` with its lines as verbose messages;
// its verdict reported with `what` naming the revision checked.
CheckOutcome run_reported_check(const CheckSettings& check, const std::string& from,
                                const std::string& to, const std::string& what) {
  report(MSG_STATUS, "Checking %s with %s", what.c_str(), check.program.c_str());
  // The output is passed as an argument of "%s", so a percent sign in it is not read as a format.
  CheckOutcome outcome = run_check(
      check.program, check.installation, from, to, check.timeout_seconds,
      [](const std::string& line) { report(MSG_VERBOSE, "%s", terminal_safe_text(line).c_str()); });
  if (outcome.kind == CheckOutcome::Kind::healthy) {
    report(MSG_STATUS, "The check passed on %s", what.c_str());
  } else {
    report(MSG_ERROR, "The check failed on %s (%s)", what.c_str(),
           describe_outcome(outcome, check.timeout_seconds).c_str());
  }
  return outcome;
}

// The check of the run from `start` to `reached`, and what follows its
// failure. 0 when it passed, else 1.
int check_reached(const CheckSettings& check, const std::string& start, const std::string& reached,
                  long long now) {
  CheckOutcome outcome = run_reported_check(check, start, reached, reached);
  if (outcome.kind == CheckOutcome::Kind::healthy) {
    // The note goes only after a pass. Failing to remove it counts as a failure, because the next
    // prepare_checked_run would take the check as still owed.
    if (clear_check_due() != 0) {
      report(MSG_ERROR, "Could not remove %s: %s", kCheckDueFile, std::strerror(errno));
      return 1;
    }
    return 0;
  }
  // Every outcome but healthy leads here, including a timeout and a program that could not be
  // started.
  report(MSG_STATUS, "Rolling the steps from %s to %s back and holding them", start.c_str(),
         reached.c_str());
  if (roll_back_failed_run(start, reached, describe_outcome(outcome, check.timeout_seconds),
                           static_cast<std::time_t>(now)) != 0) {
    return 1;
  }
  // The revisions are swapped, since the installation has now gone from `reached` back to `start`.
  // This verdict is only reported; the run has failed either way.
  run_reported_check(check, reached, start, "the restored revision " + start);
  return 1;
}

// The revision current.rev names, if any.
std::optional<std::string> current_revision() {
  RevisionRecord current;
  if (read_current_revision(current) != 0) return std::nullopt;
  return current.revision;
}

}  // namespace

// Returns 0 when the steps may go ahead and -1 when they must not. `start` is set only when a
// check is wanted and current.rev names a revision.
int prepare_checked_run(const std::optional<CheckSettings>& check, long long now,
                        std::optional<std::string>& start) {
  std::string cut_at, restored;
  int finished = finish_failed_run_rollback(cut_at, restored, static_cast<std::time_t>(now));
  if (finished < 0) return -1;
  // The unfinished rollback is completed even without check settings; they only decide whether the
  // restored revision is checked as well.
  if (finished == 1 && check) {
    run_reported_check(*check, cut_at, restored, "the restored revision " + restored);
  }
  if (!check) return 0;
  start = current_revision();
  if (!start) return 0;
  // A check that a kill cut short after its run: made now, before any
  // other step is taken.
  if (std::optional<std::string> due = check_due_from(); due && *due != *start) {
    // A note equal to the current revision means no step was completed after it, so nothing is
    // owed. With 1.1 noted and 1.3 installed, the steps from 1.1 to 1.3 are checked.
    report(MSG_STATUS, "A check of the steps from %s to %s was cut short: checking now",
           due->c_str(), start->c_str());
    // A failed check stops the run, so that no new step follows straight after the rollback.
    if (check_reached(*check, *due, *start, now) != 0) return -1;
  }
  // Written before any step is taken; otherwise a kill during the run would leave no trace of the
  // missing check.
  if (note_check_due(*start) != 0) {
    report(MSG_ERROR, "Could not write %s: %s", kCheckDueFile, std::strerror(errno));
    return -1;
  }
  return 0;
}

int check_installed_run(const CheckSettings& check, const std::string& start, long long now) {
  std::optional<std::string> reached = current_revision();
  // Without a new revision there is nothing to judge, and the note is withdrawn.
  if (!reached || *reached == start) {
    if (clear_check_due() == 0) return 0;
    report(MSG_ERROR, "Could not remove %s: %s", kCheckDueFile, std::strerror(errno));
    return 1;
  }
  return check_reached(check, start, *reached, now);
}
