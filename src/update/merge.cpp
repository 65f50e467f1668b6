/*
 * Starts helper programs with fork and execv and reduces each outcome to 0 or -1. The merge tool
 * and the update program both go through run_child, which waits for the child, so one program has
 * ended before the next starts. File and program names are used relative to the current directory,
 * which must therefore be the installation directory. A merge saves the database first, because
 * the tool changes it in place.
 */
#include "update/merge.h"

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstring>

#include "files/backup_copy.h"
#include "files/file_helpers.h"
#include "report/failure_cause.h"

namespace {

constexpr std::size_t kProgramNameSize = 1024;

// Runs in the forked child, so it sticks to async-signal-safe calls.
[[noreturn]] void exec_child(char* const argv[]) {
  // The updater ignores SIGPIPE; the child must not inherit that.
  for (int signal_number = 1; signal_number < NSIG; ++signal_number)
    ::signal(signal_number, SIG_DFL);
  // A blocked signal mask survives execv just as ignored signals do, so it is emptied too.
  sigset_t none;
  sigemptyset(&none);
  ::sigprocmask(SIG_SETMASK, &none, nullptr);
  // Only the standard descriptors: standard output may be the log file.
  if (::close_range(3, UINT_MAX, 0) != 0) {
    // Where close_range fails, as on a kernel without it, the descriptors are closed one by one up
    // to the process's limit.
    for (int fd = 3, last = static_cast<int>(::sysconf(_SC_OPEN_MAX)); fd < last; ++fd) ::close(fd);
  }
  ::execv(argv[0], argv);
  ::_exit(1);
}

bool is_database_file(const std::string& name) { return name.ends_with(".vdb"); }

// A name starting with "-" would read as an option to the merge tool.
std::string as_argument(const std::string& path) {
  return path.starts_with('-') ? "./" + path : path;
}

}  // namespace

int run_child(const std::vector<std::string>& arguments) {
  if (arguments.empty()) return -1;
  // Everything the child needs is built before the fork.
  std::vector<char*> argv;
  // The pointers borrow the strings of `arguments`, which outlive the child's start; execv does
  // not write to them.
  for (const std::string& argument : arguments) argv.push_back(const_cast<char*>(argument.c_str()));
  argv.push_back(nullptr);
  // Messages already reported must not be written twice or out of order.
  std::fflush(nullptr);

  pid_t child = ::fork();
  if (child < 0) {
    note_failure_cause("%s: cannot be started: %s", arguments[0].c_str(), std::strerror(errno));
    return -1;
  }
  // exec_child never returns. If execv fails the child exits with 1, so a missing program is noted
  // as "exited with status 1", not as one that cannot be started.
  if (child == 0) exec_child(argv.data());

  int status = 0;
  pid_t waited;
  // A signal handled by the updater can interrupt the wait; giving up then would leave the child
  // running unobserved.
  do {
    waited = ::waitpid(child, &status, 0);
  } while (waited < 0 && errno == EINTR);
  if (waited != child) {
    note_failure_cause("%s: cannot be waited for: %s", arguments[0].c_str(), std::strerror(errno));
    return -1;
  }
  if (WIFEXITED(status) && WEXITSTATUS(status) == 0) return 0;
  std::string command;
  for (const std::string& argument : arguments) command += (command.empty() ? "" : " ") + argument;
  if (WIFSIGNALED(status)) {
    note_failure_cause("%s: ended by signal %d", command.c_str(), WTERMSIG(status));
  } else {
    note_failure_cause("%s: exited with status %d", command.c_str(), WEXITSTATUS(status));
  }
  return -1;
}

int run_add_db(const std::string& path) {
  return run_child({"./add_db", as_argument(path), "vulndata"});
}

int save_database(const std::string& backup_dir) {
  for (const char* database : kDatabaseFiles) {
    if (backup_file(database, backup_dir) != 0) return -1;
  }
  return 0;
}

int merge_database(const FileList& list, const std::string& backup_dir) {
  if (save_database(backup_dir) != 0) return -1;
  return merge_database_files(list);
}

int merge_database_files(const FileList& list) {
  bool failed = false;
  for (const std::string& name : list) {
    if (!is_database_file(name)) continue;
    // Once `failed` is set the tool is no longer called, but the unlink below still runs: for
    // "1-bad.vdb", "2.vdb" there is one call and two removals.
    if (!failed && run_add_db(name) != 0) failed = true;
    ::unlink(name.c_str());
  }
  return failed ? -1 : 0;
}

bool carries_update_program(const FileList& list, const std::string& next_revision) {
  // Whole names are compared, so "bin/5.2.exe" is not the program of revision 5.2.
  return std::ranges::find(list, next_revision + ".exe") != list.end();
}

int run_update_program(const FileList& list, const std::string& next_revision) {
  // The 5 covers ".exe" and a terminating zero: 1019 characters fit, 1020 do not.
  if (next_revision.size() + 5 > kProgramNameSize) return -1;
  std::string program = next_revision + ".exe";
  if (!carries_update_program(list, next_revision) || !is_file(program)) return 0;
  int result = run_child({program, program});
  ::unlink(program.c_str());
  return result;
}
