#include "update/archive_fetch.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "base/installation_layout.h"
#include "base/unique_fd.h"
#include "files/file_helpers.h"
#include "report/failure_cause.h"
#include "report/report.h"
#include "update/mirror_failover.h"

ArchiveFetch::ArchiveFetch(const RevisionRecord& step, bool signed_index)
    : step_(step), signed_index_(signed_index) {}

long long ArchiveFetch::fetch(RepositorySource& source, const std::string& local_path) {
  local_path_ = local_path;
  if (!has_mirrors(source)) return fetch_once(source);
  long long received = -1;
  // A mirror whose archive does not match its digest is passed over too.
  try_each_mirror(source, [&] {
    received = fetch_once(source);
    if (received == -1) return -1;
    if (check_digest() != 0) received = -1;
    return received == -1 ? -1 : 0;
  });
  return received;
}

namespace {

// Why the kept part opened as `part` may not be continued, or nullptr. It
// must be a regular file of the installation's owner with no other name:
// another account that wrote tmp/ could otherwise hand over bytes of its own
// (and change them after they were hashed) or a file that blocks the run.
const char* unusable_part(int part, long long step_size, struct stat& info) {
  struct stat installation;
  if (::fstat(part, &info) != 0 || ::stat(".", &installation) != 0) return std::strerror(errno);
  if (!S_ISREG(info.st_mode)) return "not a regular file";
  if (info.st_uid != installation.st_uid) return "owned by another account";
  if (info.st_nlink != 1) return "it has other links";
  // A whole file never checked is no part to continue: it comes again.
  if (step_size > 0 && info.st_size >= step_size) return "as large as the whole archive";
  return nullptr;
}

}  // namespace

// The kept part is opened without following a link and without waiting (a
// FIFO there must not hold the run), checked, and copied from that
// descriptor into a new file of the run's own while it is hashed: the bytes
// continued are the bytes hashed, whoever else holds the part open. The part
// stays where it is until the continuation has ended, so that a continuation
// cut by a kill or a full disk loses none of it.
long long ArchiveFetch::take_kept_part() {
  UniqueFd part(::open(kept_path_.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
  if (!part && errno == ENOENT) return 0;
  struct stat info;
  const char* unusable = part ? unusable_part(part.get(), step_.size, info) : std::strerror(errno);
  long long size = unusable ? 0 : static_cast<long long>(info.st_size);
  if (unusable == nullptr) {
    ::unlink(local_path_.c_str());
    UniqueFd copy(::open(local_path_.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644));
    if (copy && copy_fd(part.get(), copy.get(), -1, 0, &*check_) == size &&
        ::close(copy.release()) == 0)
      return size;
    // No room for the copy, say: the part stays for another attempt.
    ::unlink(local_path_.c_str());
    check_.emplace(check_->byte_cap());
    return 0;
  }
  report(MSG_VERBOSE, "Kept part %s not continued: %s", kept_path_.c_str(), unusable);
  ::unlink(kept_path_.c_str());
  check_.emplace(check_->byte_cap());
  return 0;
}

long long ArchiveFetch::fetch_kept(RepositorySource& source) {
  const std::string& file_name = *step_.file_name;
  kept_path_ = kept_part_path(sha256_hex(*step_.sha256));
  long long offset = take_kept_part();
  if (offset > 0) {
    report(MSG_VERBOSE, "Continuing update file %s from byte %lld", file_name.c_str(), offset);
  }
  bool from_start = false;
  long long received =
      source.resume(file_name, local_path_, offset, step_.size, &*check_, &from_start);
  if (received == -1 && offset > 0 && !from_start && check_->exceeded()) {
    // More than the rest came: a server that took the offset and sent the
    // whole file all the same. The archive is read whole from its start.
    report(MSG_VERBOSE,
           "Update file %s continued from byte %lld came whole: fetching it from the start",
           file_name.c_str(), offset);
    check_.emplace(check_->byte_cap());
    return source.fetch(file_name, local_path_, step_.size, &*check_);
  }
  if (received == -1 || offset == 0 || from_start) return received;
  // A continued archive is checked here, so that a kept part that went bad
  // costs one more download and not the step.
  verified_ = check_->finish() == *step_.sha256 ? 0 : -1;
  if (*verified_ == 0) return received;
  verified_.reset();
  report(MSG_VERBOSE,
         "Update file %s continued from byte %lld does not match its digest: fetching it whole",
         file_name.c_str(), offset);
  check_.emplace(check_->byte_cap());
  return source.fetch(file_name, local_path_, step_.size, &*check_);
}

// Keeps what a download cut by a transient failure brought, under the name
// of its digest, for the next attempt.
void ArchiveFetch::keep_part(const RepositorySource& source) {
  struct stat info;
  if (source.last_failure() != SourceFailure::transient || check_->exceeded() ||
      ::stat(local_path_.c_str(), &info) != 0 || info.st_size == 0) {
    return;
  }
  if (make_dirs(kTemporaryDir, 0) == 0 && ::rename(local_path_.c_str(), kept_path_.c_str()) == 0) {
    report(MSG_VERBOSE, "Kept %lld bytes of update file %s in %s",
           static_cast<long long>(info.st_size), step_.file_name->c_str(), kept_path_.c_str());
  }
}

long long ArchiveFetch::fetch_once(RepositorySource& source) {
  const std::string& file_name = *step_.file_name;
  check_.reset();
  verified_.reset();
  long long received;
  clear_failure_cause();
  if (step_.sha256) {
    check_.emplace(signed_index_ ? step_.size : -1);
    received = fetch_kept(source);
  } else {
    received = source.fetch(file_name, local_path_, step_.size, nullptr);
  }
  if (received != -1) {
    // What was kept is in the archive now.
    if (check_) ::unlink(kept_path_.c_str());
    return received;
  }
  if (check_) keep_part(source);
  if (check_ && check_->exceeded()) {
    ::unlink(local_path_.c_str());
    report(MSG_ERROR, "Update file %s is larger than its signed size of %d bytes",
           file_name.c_str(), step_.size);
  } else {
    report(MSG_ERROR, "Couldn't get update file %s: %s", file_name.c_str(), error_text);
    report_failure_cause();
  }
  return -1;
}

int ArchiveFetch::verify() {
  if (verified_ && *verified_ == 0) return 0;
  return check_digest();
}

int ArchiveFetch::check_digest() {
  if (!check_) return 0;
  if (!verified_) verified_ = check_->finish() == *step_.sha256 ? 0 : -1;
  if (*verified_ == 0) return 0;
  ::unlink(local_path_.c_str());
  report(MSG_ERROR, "Update file %s does not match its digest in update.rev",
         step_.file_name->c_str());
  return -1;
}
