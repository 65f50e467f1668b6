#include "files/file_helpers.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "files/transfer_check.h"
#include "files/unique_fd.h"
#include "report/report.h"

namespace {

constexpr long long kBlockSize = 4096;

int make_one_dir(const std::string& path) {
  if (is_directory(path)) return 0;
  if (::mkdir(path.c_str(), 0755) == 0 || errno == EEXIST) return 0;
  return -1;
}

// total * 100 / expected, without overflow for totals up to 2^31 - 1 and
// capped at 100.
int percentage(long long total, long long expected) {
  long long percent = total * 100 / expected;
  return percent > 100 ? 100 : static_cast<int>(percent);
}

}  // namespace

int is_directory(const std::string& path) {
  struct stat info;
  return ::stat(path.c_str(), &info) == 0 && S_ISDIR(info.st_mode) ? 1 : 0;
}

int is_file(const std::string& path) {
  struct stat info;
  return ::stat(path.c_str(), &info) == 0 && S_ISREG(info.st_mode) ? 1 : 0;
}

int make_dirs(const std::string& path, int parents_only) {
  for (std::size_t slash = path.find('/', 1); slash != std::string::npos;
       slash = path.find('/', slash + 1)) {
    if (make_one_dir(path.substr(0, slash)) != 0) return -1;
  }
  if (!parents_only && make_one_dir(path) != 0) return -1;
  return 0;
}

int create_file(const std::string& path) {
  if (make_dirs(path, 1) != 0) return -1;
  return ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0755);
}

long long copy_fd(int in, int out, long long limit, long long expected_size, TransferCheck* check) {
  char buffer[kBlockSize];
  long long total = 0;
  while (limit == -1 || total < limit) {
    long long wanted = limit == -1 ? kBlockSize : std::min(limit - total, kBlockSize);
    if (check)
      wanted = static_cast<long long>(check->next_read_size(static_cast<std::size_t>(wanted)));
    ssize_t got = ::read(in, buffer, static_cast<std::size_t>(wanted));
    if (got == 0) break;
    if (got < 0) return -1;
    if (check && check->take(buffer, static_cast<std::size_t>(got)) != 0) return -1;
    if (out != -1 && ::write(out, buffer, static_cast<std::size_t>(got)) != got) return -1;
    total += got;
    if (expected_size > 0) report(MSG_PROGRESS, "%d", percentage(total, expected_size));
  }
  return total;
}

long long copy_file(const std::string& from, const std::string& to) {
  UniqueFd source(::open(from.c_str(), O_RDONLY | O_CLOEXEC));
  if (!source) return -1;
  struct stat info;
  if (::fstat(source.get(), &info) != 0) return -1;
  // Copying a file onto itself would truncate it before it is read.
  struct stat target;
  if (::stat(to.c_str(), &target) == 0 && target.st_dev == info.st_dev &&
      target.st_ino == info.st_ino) {
    errno = EINVAL;
    return -1;
  }
  UniqueFd destination(create_file(to));
  if (!destination) return -1;
  long long copied = copy_fd(source.get(), destination.get(), -1, 0);
  if (copied != static_cast<long long>(info.st_size)) return -1;
  return copied;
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

int replace_file(const std::string& path, const std::string& data,
                 const std::string& temporary_suffix) {
  std::string temporary = path + temporary_suffix + "XXXXXX";
  UniqueFd fd(::mkostemp(temporary.data(), O_CLOEXEC));
  if (!fd) return -1;
  mode_t mask = ::umask(0);
  ::umask(mask);
  bool written = ::fchmod(fd.get(), 0666 & ~mask) == 0;
  for (std::size_t done = 0; written && done < data.size();) {
    ssize_t wrote = ::write(fd.get(), data.data() + done, data.size() - done);
    if (wrote <= 0) {
      if (wrote == 0) errno = ENOSPC;
      written = false;
    } else {
      done += static_cast<std::size_t>(wrote);
    }
  }
  written = written && ::fsync(fd.get()) == 0;
  written = ::close(fd.release()) == 0 && written;
  if (!written || ::rename(temporary.c_str(), path.c_str()) != 0) {
    int saved_errno = errno;
    ::unlink(temporary.c_str());
    errno = saved_errno;
    return -1;
  }
  return sync_directory(parent_directory(path));
}
