/*
 * Reads, writes and replaces whole files with direct system calls. A replacement starts in
 * open_fresh, which makes a new file beside the target, fills it through write_all, and ends in
 * FileReplacement::commit, where sync, close, rename and directory sync must follow in that order.
 * Until the rename succeeds, a PartialFile owns the temporary name and unlinks it on every early
 * return. Failures travel as -1 with the cause in errno, which is why cleanup on those paths saves
 * and restores it.
 */
#include "base/file_io.h"

#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <optional>
#include <vector>

#include "base/unique_fd.h"

namespace {

constexpr int kTemporaryNameAttempts = 100;
constexpr std::size_t kReadBlock = 65536;

// Waits until the descriptor takes more data. False when it cannot be
// waited for.
bool wait_writable(int fd) {
  pollfd wanted{fd, POLLOUT, 0};
  int ready;
  do {
    // Waits without a time limit. An error or hang-up on the descriptor also ends the poll, and
    // the caller's next write then reports the actual cause.
    ready = ::poll(&wanted, 1, -1);
  } while (ready < 0 && errno == EINTR);
  return ready >= 0;
}

// Opens a new file `prefix` + a temporary name for `name` beneath
// `directory`; the name opened goes to `temporary`.
int open_fresh(int directory, const std::string& prefix, const std::string& name,
               TemporaryKind kind, std::string& temporary) {
  constexpr int kFlags = O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC;
  // A restore has one name: what an earlier attempt left there goes first.
  if (kind == TemporaryKind::restore) {
    // The result of the unlink is ignored: usually there is nothing to remove, and if an old file
    // does stay, O_EXCL makes the open below fail.
    std::string fixed = prefix + temporary_name(name, kind);
    ::unlinkat(directory, fixed.c_str(), 0);
    int fd = ::openat(directory, fixed.c_str(), kFlags, 0600);
    if (fd >= 0) temporary = fixed;
    return fd;
  }
  for (int attempt = 0; attempt < kTemporaryNameAttempts; ++attempt) {
    std::string candidate = prefix + temporary_name(name, kind);
    int fd = ::openat(directory, candidate.c_str(), kFlags, 0600);
    if (fd >= 0) {
      temporary = candidate;
      return fd;
    }
    // Only a taken name is worth another try; other errors, such as a missing directory, end the
    // search. After 100 taken names errno is still EEXIST.
    if (errno != EEXIST) return -1;
  }
  return -1;
}

}  // namespace

PartialFile::~PartialFile() {
  if (path_.empty()) return;
  int saved_errno = errno;
  ::unlink(path_.c_str());
  errno = saved_errno;
}

ssize_t write_all(int fd, const void* data, std::size_t count) {
  const char* bytes = static_cast<const char*>(data);
  std::size_t written = 0;
  while (written < count) {
    ssize_t result = ::write(fd, bytes + written, count - written);
    if (result < 0 && errno == EINTR) continue;
    // If the wait itself fails, control falls to the next line and returns -1 with the errno that
    // poll set.
    if (result < 0 && (errno == EAGAIN || errno == EWOULDBLOCK) && wait_writable(fd)) continue;
    if (result < 0) return -1;
    // Without this case a write that keeps taking nothing would loop forever. A count of 0 never
    // gets here and returns 0.
    if (result == 0) {
      errno = ENOSPC;
      return -1;
    }
    written += static_cast<std::size_t>(result);
  }
  return static_cast<ssize_t>(written);
}

int read_whole_file(const std::string& path, std::size_t limit, std::string& text,
                    int extra_flags) {
  text.clear();
  UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | extra_flags));
  if (!fd) return -1;
  char buffer[kReadBlock];
  for (;;) {
    ssize_t got = ::read(fd.get(), buffer, sizeof buffer);
    if (got < 0 && errno == EINTR) continue;
    if (got < 0) return -1;
    if (got == 0) return 0;
    // Subtracting from the limit cannot wrap, as text never grows past it. With a limit of 100000,
    // a first block of 65536 leaves room for 34464; a second of 40000 gives EFBIG, and text keeps
    // the first block.
    if (static_cast<std::size_t>(got) > limit - text.size()) {
      errno = EFBIG;
      return -1;
    }
    text.append(buffer, static_cast<std::size_t>(got));
  }
}

int create_temporary_file_at(int directory, const std::string& name, TemporaryKind kind,
                             std::string& temporary) {
  return open_fresh(directory, "", name, kind, temporary);
}

int create_temporary_file(const std::string& target_path, TemporaryKind kind,
                          std::string& temporary) {
  std::size_t slash = target_path.rfind('/');
  if (slash == std::string::npos) return open_fresh(AT_FDCWD, "", target_path, kind, temporary);
  // The prefix keeps its slash, so "/etc/a.conf" splits into "/etc/" and "a.conf". Staying in the
  // target's directory lets the later rename work within one file system.
  return open_fresh(AT_FDCWD, target_path.substr(0, slash + 1), target_path.substr(slash + 1), kind,
                    temporary);
}

int sync_directory(const std::string& path) {
  UniqueFd directory(::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!directory) return -1;
  return ::fsync(directory.get()) == 0 ? 0 : -1;
}

std::string parent_directory(const std::string& path) {
  std::size_t slash = path.rfind('/');
  if (slash == std::string::npos) return ".";
  if (slash == 0) return "/";
  return path.substr(0, slash);
}

// Relies on the declaration order of the members: temporary_ is already constructed when making
// fd_ fills it, and removal_ copies it afterwards. If creation fails, removal_ gets an empty path
// and removes nothing.
FileReplacement::FileReplacement(const std::string& path, TemporaryKind kind)
    : path_(path),
      fd_(create_temporary_file(path, kind, temporary_)),
      removal_(fd_ ? temporary_ : std::string()) {
  if (!fd_) return;
  // A temporary file is created 0600; give the bits a plain creation would.
  mode_t mask = ::umask(0);
  ::umask(mask);
  // The mask can only be read by setting it, hence the two calls above. fchmod does not apply it,
  // so it is taken off here: 022 gives 0644.
  if (::fchmod(fd_.get(), 0666 & ~mask) != 0) {
    int saved_errno = errno;
    fd_.reset();
    errno = saved_errno;
  }
}

int FileReplacement::append(const void* data, std::size_t count) {
  if (!fd_) return -1;
  return write_all(fd_.get(), data, count) < 0 ? -1 : 0;
}

int FileReplacement::commit(RenameCall call) {
  // Syncing first keeps the new name from ever pointing at data not yet on disk. The explicit
  // close lets its error count, and it leaves fd_ empty, so a later append or commit returns -1.
  if (!fd_ || ::fsync(fd_.get()) != 0 || ::close(fd_.release()) != 0) return -1;
  int renamed = call == RenameCall::rename
                    ? ::rename(temporary_.c_str(), path_.c_str())
                    : ::renameat(AT_FDCWD, temporary_.c_str(), AT_FDCWD, path_.c_str());
  if (renamed != 0) return -1;
  removal_.keep();
  // A failure here comes after the rename, so the path already holds the new data.
  return sync_directory(parent_directory(path_));
}

int replace_file(const std::string& path, const std::string& data, TemporaryKind kind,
                 RenameCall call) {
  FileReplacement file(path, kind);
  if (!file || file.append(data.data(), data.size()) != 0) return -1;
  return file.commit(call);
}

namespace {

// Removes the regular files in `directory` left under a replacement
// temporary name of the file `name`.
void remove_replacement_leftovers(int directory, const std::string& name) {
  // Opens the directory anew, so that reading and closing the listing leave the caller's
  // descriptor, and the lock on it, alone.
  UniqueFd listed(::openat(directory, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  UniqueDir listing(listed ? ::fdopendir(listed.get()) : nullptr);
  if (!listing) return;
  // The listing now owns the descriptor and closes it; keeping it here too would close it twice.
  listed.release();
  const std::string stem = temporary_name_stem(name);
  // Names are gathered first and removed later, so the directory does not change while it is being
  // read.
  std::vector<std::string> found;
  while (const dirent* entry = ::readdir(listing.get())) {
    std::optional<Leftover> leftover = parse_leftover(entry->d_name);
    if (leftover && leftover->kind == TemporaryKind::replacement && leftover->stem == stem)
      found.emplace_back(entry->d_name);
  }
  for (const std::string& leftover : found) {
    struct stat info;
    if (::fstatat(directory, leftover.c_str(), &info, AT_SYMLINK_NOFOLLOW) == 0 &&
        S_ISREG(info.st_mode))
      ::unlinkat(directory, leftover.c_str(), 0);
  }
}

}  // namespace

int replace_file_swept(const std::string& path, const std::string& data) {
  UniqueFd directory(::open(parent_directory(path).c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!directory) return -1;
  int locked;
  do {
    locked = ::flock(directory.get(), LOCK_EX);
  } while (locked != 0 && errno == EINTR);
  if (locked != 0) return -1;
  std::size_t slash = path.rfind('/');
  // Must come before replace_file, whose own temporary file is of the kind swept here.
  remove_replacement_leftovers(directory.get(),
                               slash == std::string::npos ? path : path.substr(slash + 1));
  // The lock goes with the descriptor, after the rename.
  return replace_file(path, data, TemporaryKind::replacement);
}

int open_private_file(const std::string& path, const std::string& what, std::string& problem) {
  UniqueFd file(::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC));
  if (!file) {
    problem = "cannot open the " + what + " " + path + ": " + std::strerror(errno);
    return -1;
  }
  struct stat info;
  // Checks the opened descriptor, not the path, so the file examined is the one later read. Modes
  // 0600 and 0400 pass; 0640 leaves 040 under the mask and is refused.
  if (::fstat(file.get(), &info) != 0 || !S_ISREG(info.st_mode) || (info.st_mode & 077) != 0 ||
      info.st_uid != ::geteuid()) {
    problem =
        "the " + what + " " + path + " must be a regular file of yours that only you can read";
    return -1;
  }
  return file.release();
}
