#include "files/file_helpers.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <span>

#include "base/unique_fd.h"
#include "files/progress_stream.h"
#include "files/transfer_buffer.h"
#include "files/transfer_check.h"
#include "files/transfer_pace.h"

namespace {

// Largest piece that one copy_file_range call is asked for.
constexpr long long kKernelCopyPiece = 1LL << 30;

int make_one_dir(const std::string& path) {
  if (is_directory(path)) return 0;
  if (::mkdir(path.c_str(), 0755) == 0 || errno == EEXIST) return 0;
  return -1;
}

// What is known of the input: whether it is a regular file, and how many
// bytes the copy will move when that is known from the start (-1 when not:
// a socket or a pipe without a limit).
struct InputExtent {
  bool regular = false;
  long long end = -1;
};

InputExtent input_extent(int in, long long limit) {
  InputExtent extent;
  extent.end = limit;
  struct stat info;
  if (::fstat(in, &info) != 0 || !S_ISREG(info.st_mode)) return extent;
  off_t position = ::lseek(in, 0, SEEK_CUR);
  if (position < 0) return extent;
  extent.regular = true;
  long long remaining = std::max<long long>(0, static_cast<long long>(info.st_size) - position);
  extent.end = limit == -1 ? remaining : std::min(limit, remaining);
  return extent;
}

bool is_regular_file(int fd) {
  struct stat info;
  return ::fstat(fd, &info) == 0 && S_ISREG(info.st_mode);
}

// The errors with which copy_file_range refuses a pair of files it cannot
// copy between (other file systems, special files, an appending target):
// read and write can still copy them.
bool kernel_copy_unsupported(int error) {
  return error == EXDEV || error == EINVAL || error == ENOSYS || error == EOPNOTSUPP ||
         error == EBADF || error == ETXTBSY || error == EPERM;
}

// Copies file to file inside the kernel from the current offsets, adding to
// `total` and reporting progress. 0 at the end of the data or the limit, -1
// on failure, 1 when the kernel cannot copy between these files (nothing
// more was copied; the caller goes on with read and write).
int copy_in_kernel(int in, int out, long long limit, const InputExtent& extent, long long& total,
                   ProgressStream& progress) {
  // Progress comes in pieces of one transfer block, so that a front end
  // sees the copy advance; without progress the kernel takes it whole.
  long long piece =
      progress.wanted() ? static_cast<long long>(transfer_block_size()) : kKernelCopyPiece;
  while (limit == -1 || total < limit) {
    long long wanted = limit == -1 ? piece : std::min(limit - total, piece);
    ssize_t copied =
        ::copy_file_range(in, nullptr, out, nullptr, static_cast<std::size_t>(wanted), 0);
    if (copied == 0) break;
    if (copied < 0) {
      if (kernel_copy_unsupported(errno)) return 1;
      progress.advance(total, true);
      return -1;
    }
    total += copied;
    progress.advance(total, total == extent.end);
  }
  progress.advance(total, true);
  return 0;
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

long long copy_fd(int in, int out, long long limit, long long expected_size, TransferCheck* check,
                  TransferPace* pace, long long start) {
  ProgressStream progress(expected_size, start);
  InputExtent extent = input_extent(in, limit);
  long long total = 0;
  // A check must see every byte, so its copies go through the buffer.
  if (out != -1 && !check && extent.regular && is_regular_file(out)) {
    int result = copy_in_kernel(in, out, limit, extent, total, progress);
    if (result == 0) return total;
    if (result == -1) return -1;
    // Not supported for these files: the plain loop goes on from here.
  }
  std::span<char> buffer = transfer_buffer();
  while (limit == -1 || total < limit) {
    std::size_t wanted = buffer.size();
    if (limit != -1) wanted = static_cast<std::size_t>(std::min<long long>(limit - total, wanted));
    if (check) wanted = check->next_read_size(wanted);
    if (pace && pace->wait_for_data(in, total) != 0) {
      progress.advance(total, true);
      return -1;
    }
    ssize_t got = ::read(in, buffer.data(), wanted);
    if (got == 0) break;
    if (got < 0) {
      // The loop of 4096-byte reads had reported the data read before.
      progress.advance(total, true);
      return -1;
    }
    if (check && check->take(buffer.data(), static_cast<std::size_t>(got)) != 0) {
      // That loop would have taken and reported the blocks within the cap.
      progress.advance(total + (check->byte_cap() - check->received()), false);
      return -1;
    }
    if (out != -1) {
      ssize_t written = ::write(out, buffer.data(), static_cast<std::size_t>(got));
      if (written != got) {
        // A short write to a file is a file system that is full.
        if (written >= 0) errno = ENOSPC;
        // That loop would have failed on the block with the first byte
        // not written, after reporting the blocks before it.
        progress.advance(total + std::max<ssize_t>(written, 0), false);
        return -1;
      }
    }
    total += got;
    progress.advance(total, total == extent.end);
  }
  progress.advance(total, true);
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

void start_write_back(int fd, long long size) {
  // Starting the write of a small file costs more than the later sync saves.
  // Only a hint: a file system that cannot start it early writes the file
  // back at the sync instead.
  constexpr long long kEarlyWriteBackSize = 256 * 1024;
  if (size >= kEarlyWriteBackSize) ::sync_file_range(fd, 0, 0, SYNC_FILE_RANGE_WRITE);
}

int FileSystemSync::note(int directory) {
  struct stat info;
  if (::fstat(directory, &info) != 0) return -1;
  for (const auto& [device, descriptor] : systems_) {
    if (device == info.st_dev) return 0;
  }
  UniqueFd own(::openat(directory, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!own) return -1;
  systems_.emplace_back(info.st_dev, std::move(own));
  return 0;
}

int FileSystemSync::note(const std::string& directory) {
  UniqueFd opened(::open(directory.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
  if (!opened) return -1;
  return note(opened.get());
}

int FileSystemSync::sync() {
  int result = 0;
  for (const auto& [device, descriptor] : systems_) {
    if (::syncfs(descriptor.get()) != 0) result = -1;
  }
  systems_.clear();
  return result;
}
