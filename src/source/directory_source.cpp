#include "source/directory_source.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "base/unique_fd.h"
#include "files/file_helpers.h"
#include "files/transfer_check.h"
#include "report/failure_cause.h"

namespace {

constexpr const char* kNotRegularText = "not a regular file";

class DirectorySource : public RepositorySource {
 public:
  explicit DirectorySource(std::string directory) : directory_(std::move(directory)) {}

  long long fetch(const std::string& remote_name, const std::string& local_path,
                  long long expected_size, TransferCheck* check) override;
  void close() override {}

 private:
  // Sets the failure's text; with `path`, notes the path and the system's
  // error text as its cause.
  long long fail(const char* text, const std::string& path = "") {
    if (!path.empty()) note_path_failure(path);
    set_error_text(text);
    return -1;
  }

  std::string directory_;
};

long long DirectorySource::fetch(const std::string& remote_name, const std::string& local_path,
                                 long long expected_size, TransferCheck* check) {
  // A repository on a Windows share may be named with backslashes.
  char separator = directory_.find('\\') != std::string::npos ? '\\' : '/';
  if (remote_name.size() + directory_.size() + 3 > 512) return fail("filename is too long");
  std::string repository_file = directory_ + separator + remote_name;

  // Whoever can write the repository directory must not get a root run to
  // copy out a file through a symbolic link, hang on a FIFO or read a
  // device for ever: the last component is opened without following a link
  // and without blocking, and only a regular file is taken. A directory
  // fails at its first read, as it always has.
  UniqueFd in(
      ::open(repository_file.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC));
  if (!in && errno == ELOOP) return fail(kNotRegularText);
  if (!in) return fail("can't open file", repository_file);
  struct stat source_info;
  if (::fstat(in.get(), &source_info) != 0)
    return fail("can't get file information", repository_file);
  if (!S_ISREG(source_info.st_mode) && !S_ISDIR(source_info.st_mode)) return fail(kNotRegularText);

  // Opened without truncation first: when the repository file is the local
  // file itself (the repository is the installation directory), truncating
  // would destroy it before it is read.
  UniqueFd out(::open(local_path.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0655));
  if (!out) return fail("can't create file", local_path);
  struct stat target_info;
  if (::fstat(out.get(), &target_info) != 0) return fail("can't create file", local_path);
  if (target_info.st_dev == source_info.st_dev && target_info.st_ino == source_info.st_ino) {
    return fail("repository file is the target");
  }
  if (::ftruncate(out.get(), 0) != 0) return fail("can't create file", local_path);

  errno = 0;
  long long copied = copy_fd(in.get(), out.get(), -1, expected_size, check);
  if (check && check->exceeded()) return fail(kTooLargeText);
  if (copied != static_cast<long long>(source_info.st_size)) {
    if (errno != 0) {
      note_failure_cause("copying %s to %s: %s", repository_file.c_str(), local_path.c_str(),
                         std::strerror(errno));
    } else {
      note_failure_cause("%s: %lld of %lld bytes copied", repository_file.c_str(), copied,
                         static_cast<long long>(source_info.st_size));
    }
    return fail("error transfering file");
  }
  return copied;
}

}  // namespace

std::unique_ptr<RepositorySource> new_directory_source(const std::string& directory) {
  return std::make_unique<DirectorySource>(directory);
}
