#include "files/beneath.h"

#include <fcntl.h>
#include <linux/openat2.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <optional>
#include <vector>

#include "base/file_io.h"

namespace {

// A rename racing with the resolution makes openat2 ask for a retry.
constexpr int kResolveAttempts = 16;

bool openat2_missing = false;

std::vector<std::string> components(const std::string& path) {
  std::vector<std::string> parts;
  std::size_t start = 0;
  while (start <= path.size()) {
    std::size_t slash = std::min(path.find('/', start), path.size());
    std::string part = path.substr(start, slash - start);
    if (!part.empty() && part != ".") parts.push_back(part);
    start = slash + 1;
  }
  return parts;
}

bool is_symlink_at(int directory, const std::string& name) {
  struct stat info;
  return ::fstatat(directory, name.c_str(), &info, AT_SYMLINK_NOFOLLOW) == 0 &&
         S_ISLNK(info.st_mode);
}

int fail_with(int error) {
  errno = error;
  return -1;
}

// Opens `name` in `directory` without following a symbolic link; a link
// fails with EXDEV whatever the flags.
int open_component(int directory, const std::string& name, int flags, mode_t mode) {
  if (name == "..") return fail_with(EXDEV);
  int fd = ::openat(directory, name.c_str(), flags | O_NOFOLLOW | O_CLOEXEC, mode);
  if (fd < 0) {
    int error = errno;
    if ((error == ELOOP || error == ENOTDIR) && is_symlink_at(directory, name))
      return fail_with(EXDEV);
    return fail_with(error);
  }
  struct stat info;
  if ((flags & O_PATH) && ::fstat(fd, &info) == 0 && S_ISLNK(info.st_mode)) {
    ::close(fd);
    return fail_with(EXDEV);
  }
  return fd;
}

int open_with_openat2(int root, const std::string& path, int flags, mode_t mode) {
  struct open_how how {};
  how.flags = static_cast<unsigned long long>(flags | O_CLOEXEC);
  how.mode = (flags & (O_CREAT | O_TMPFILE)) ? mode : 0;
  how.resolve = RESOLVE_BENEATH | RESOLVE_NO_MAGICLINKS;
  for (int attempt = 0; attempt < kResolveAttempts; ++attempt) {
    long fd = ::syscall(SYS_openat2, root, path.c_str(), &how, sizeof how);
    if (fd >= 0 || errno != EAGAIN) return static_cast<int>(fd);
  }
  return -1;
}

}  // namespace

int open_beneath_by_walk(int root, const std::string& path, int flags, mode_t mode) {
  std::vector<std::string> parts = components(path);
  if (parts.empty()) return ::openat(root, ".", flags | O_CLOEXEC, mode);
  UniqueFd current;
  int directory = root;
  for (std::size_t i = 0; i + 1 < parts.size(); ++i) {
    current.reset(open_component(directory, parts[i], O_PATH | O_DIRECTORY, 0));
    if (!current) return -1;
    directory = current.get();
  }
  return open_component(directory, parts.back(), flags, mode);
}

int open_beneath(int root, const std::string& path, int flags, mode_t mode) {
  if (!openat2_missing) {
    int fd = open_with_openat2(root, path, flags, mode);
    if (fd >= 0 || errno != ENOSYS) return fd;
    openat2_missing = true;
  }
  return open_beneath_by_walk(root, path, flags, mode);
}

int open_directory_beneath(int root, const std::string& path, bool create) {
  std::vector<std::string> parts = components(path);
  if (std::ranges::find(parts, "..") != parts.end()) return fail_with(EXDEV);
  // Mostly the directory is there: one resolution instead of one per level.
  if (!parts.empty()) {
    int whole = open_beneath(root, path, O_PATH | O_DIRECTORY);
    if (whole >= 0 || errno != ENOENT || !create) return whole;
  }
  UniqueFd current(::fcntl(root, F_DUPFD_CLOEXEC, 0));
  std::string prefix;
  for (const std::string& part : parts) {
    prefix += (prefix.empty() ? "" : "/") + part;
    UniqueFd next(open_beneath(root, prefix, O_PATH | O_DIRECTORY));
    if (!next && errno == ENOENT && create) {
      if (::mkdirat(current.get(), part.c_str(), 0755) != 0 && errno != EEXIST) return -1;
      next.reset(open_beneath(root, prefix, O_PATH | O_DIRECTORY));
    }
    if (!next) return -1;
    current = std::move(next);
  }
  return current.release();
}

std::pair<std::string, std::string> split_last_component(const std::string& path) {
  std::size_t slash = path.rfind('/');
  if (slash == std::string::npos) return {"", path};
  return {path.substr(0, slash), path.substr(slash + 1)};
}

bool leads_out_beneath(int root, const std::string& path) {
  UniqueFd fd(open_beneath(root, path, O_PATH));
  return !fd && (errno == EXDEV || errno == ELOOP);
}

int open_regular_beneath(int root, const std::string& path, struct stat* info, RegularUse use) {
  UniqueFd fd(open_beneath(root, path, O_RDONLY | O_NONBLOCK | O_NOCTTY));
  if (!fd) return -1;
  struct stat own;
  if (!info) info = &own;
  if (::fstat(fd.get(), info) != 0) return -1;
  if (!S_ISREG(info->st_mode)) return fail_with(EINVAL);
  if (use == RegularUse::read && make_blocking(fd.get()) != 0) return -1;
  return fd.release();
}

int make_blocking(int fd) {
  // Reads of a regular file never block; later readers expect the plain
  // blocking kind of descriptor all the same. O_NONBLOCK is the only status
  // flag it was opened with.
  return ::fcntl(fd, F_SETFL, 0) == -1 ? -1 : 0;
}

ReplacementFile::ReplacementFile(int root, const std::string& path, TemporaryKind kind) {
  auto [directory, name] = split_last_component(path);
  directory_.reset(open_directory_beneath(root, directory, true));
  if (!directory_) return;
  if (name.empty() || name == "." || name == "..") {
    errno = EISDIR;
    return;
  }
  name_ = name;
  file_.reset(create_temporary_file_at(directory_.get(), name, kind, temporary_name_));
}

ReplacementFile::~ReplacementFile() {
  if (!temporary_name_.empty()) ::unlinkat(directory_.get(), temporary_name_.c_str(), 0);
}

int ReplacementFile::put_in_place(Placement placement) {
  int directory = directory_.get();
  const char* temporary = temporary_name_.c_str();
  if (placement == Placement::rename ||
      ::renameat2(directory, temporary, directory, name_.c_str(), RENAME_EXCHANGE) != 0) {
    // No file there yet, or a file system that cannot exchange.
    return ::renameat(directory, temporary, directory, name_.c_str());
  }
  // The new file is in place. An old file that cannot be removed stays under
  // the temporary name, where the next run's clean-up of leftovers finds it.
  if (::unlinkat(directory, temporary, 0) == 0 || errno != EISDIR) return 0;
  // A directory is where the file belongs: it stays, as a rename over it
  // would have failed.
  ::renameat2(directory, temporary, directory, name_.c_str(), RENAME_EXCHANGE);
  return fail_with(EISDIR);
}

int ReplacementFile::commit(bool sync, Placement placement) {
  if (temporary_name_.empty()) return fail_with(EBADF);
  if (sync && ::fsync(file_.get()) != 0) return -1;
  if (put_in_place(placement) != 0) return -1;
  temporary_name_.clear();
  file_.reset();
  if (sync) {
    UniqueFd listing(::openat(directory_.get(), ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (!listing || ::fsync(listing.get()) != 0) return -1;
  }
  return 0;
}
