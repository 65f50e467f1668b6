#include "update/install_lock.h"

#include <fcntl.h>
#include <limits.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "base/file_io.h"
#include "base/installation_layout.h"
#include "base/text_words.h"
#include "base/whole_number.h"
#include "report/report.h"
#include "revision/index_expiry.h"

namespace {

// The system's tables are small; these caps only bound a read.
constexpr std::size_t kLocksLimit = 4 * 1024 * 1024;
constexpr std::size_t kStatLimit = 64 * 1024;

}  // namespace

int read_lock_table(std::string& table) {
  return read_whole_file("/proc/locks", kLocksLimit, table);
}

std::string lock_table_name(dev_t device, ino_t inode) {
  char name[64];
  std::snprintf(name, sizeof name, "%02x:%02x:%llu", major(device), minor(device),
                static_cast<unsigned long long>(inode));
  return name;
}

long long flock_holder_in(const std::string& table, dev_t device, ino_t inode) {
  const std::string file = lock_table_name(device, inode);
  for (const std::string& line : split_lines(table)) {
    // "1: FLOCK  ADVISORY  WRITE 1234 08:01:5678 0 EOF"; a waiter's line
    // has "->" after its number and holds nothing.
    std::vector<std::string> words = split_words(line);
    if (words.size() < 6 || words[1] != "FLOCK" || words[5] != file) continue;
    std::optional<long long> pid = parse_whole_number(words[4], 1, INT_MAX);
    if (pid) return *pid;
  }
  return 0;
}

namespace {

// The process that holds a flock lock on the file `device`:`inode` now, or 0.
long long flock_holder(dev_t device, ino_t inode) {
  std::string table;
  if (read_lock_table(table) != 0) return 0;
  return flock_holder_in(table, device, inode);
}

// When the process `pid` started, in Unix seconds, from its line in the
// process table and the system's boot time.
std::optional<long long> process_start(long long pid) {
  std::string stat;
  std::string system;
  if (read_whole_file("/proc/" + std::to_string(pid) + "/stat", kStatLimit, stat) != 0 ||
      read_whole_file("/proc/stat", kLocksLimit, system) != 0) {
    return std::nullopt;
  }
  // The command name in parentheses may hold anything: the fields are
  // counted after its last ")", the state being the third field.
  std::size_t name_end = stat.rfind(')');
  if (name_end == std::string::npos) return std::nullopt;
  std::vector<std::string> fields = split_words(stat.substr(name_end + 1));
  constexpr std::size_t kStartField = 22 - 3;
  if (fields.size() <= kStartField) return std::nullopt;
  std::optional<long long> ticks = parse_whole_number(fields[kStartField], 0, LLONG_MAX);
  std::size_t at = system.find("\nbtime ");
  if (!ticks || at == std::string::npos) return std::nullopt;
  std::size_t from = at + 7;
  std::optional<long long> boot =
      parse_whole_number(system.substr(from, system.find('\n', from) - from), 0, LLONG_MAX);
  const long per_second = ::sysconf(_SC_CLK_TCK);
  if (!boot || per_second <= 0) return std::nullopt;
  return *boot + *ticks / per_second;
}

// The directory of `path` with every link resolved, or "".
std::string real_directory(const std::string& path) {
  std::size_t slash = path.rfind('/');
  std::string directory = slash == std::string::npos ? "." : path.substr(0, slash + 1);
  char resolved[PATH_MAX];
  if (::realpath(directory.c_str(), resolved) == nullptr) return std::string();
  return resolved;
}

}  // namespace

std::optional<std::string> lock_holder_text(const std::string& lock_path) {
  struct stat lock {};
  if (::stat(lock_path.c_str(), &lock) != 0) return std::nullopt;
  const long long pid = flock_holder(lock.st_dev, lock.st_ino);
  if (pid == 0) return std::nullopt;
  char program[PATH_MAX];
  ssize_t length =
      ::readlink(("/proc/" + std::to_string(pid) + "/exe").c_str(), program, sizeof program - 1);
  if (length <= 0) return std::nullopt;
  const std::string exe(program, static_cast<std::size_t>(length));
  const std::string installation = real_directory(lock_path);
  std::size_t slash = exe.rfind('/');
  if (installation.empty() || slash == std::string::npos ||
      exe.substr(0, slash == 0 ? 1 : slash) != installation) {
    return std::nullopt;
  }
  const std::size_t name = lock_path.rfind('/');
  const std::string lock_name = name == std::string::npos ? lock_path : lock_path.substr(name + 1);
  std::string text = "the lock " + (installation == "/" ? "" : installation) + "/" + lock_name +
                     " is held by process " + std::to_string(pid) + " (" + exe + ")";
  if (std::optional<long long> start = process_start(pid))
    text += ", running since " + format_utc_time(static_cast<std::time_t>(*start));
  return text;
}

void report_lock_holder() {
  if (std::optional<std::string> holder = lock_holder_text(kLockFile))
    report(MSG_VERBOSE, "%s", holder->c_str());
}

UniqueFd acquire_install_lock() {
  UniqueFd fd(::open(kLockFile, O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0644));
  // A lock file that cannot be opened says nothing about another run, so it
  // gets its own message rather than a false "Another update is running".
  if (!fd) {
    report(MSG_ERROR, "Could not open lock file %s: %s", kLockFile, std::strerror(errno));
    return UniqueFd();
  }
  // flock locks belong to the open file description, so the system drops the
  // lock with the last descriptor when the process ends, even on a crash.
  if (::flock(fd.get(), LOCK_EX | LOCK_NB) != 0) {
    report(MSG_ERROR, "Another update is running");
    report_lock_holder();
    return UniqueFd();
  }
  return fd;
}
