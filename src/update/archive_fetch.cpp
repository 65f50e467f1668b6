#include "update/archive_fetch.h"

#include <unistd.h>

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
    verified_ = check_digest();
    if (*verified_ != 0) received = -1;
    return *verified_;
  });
  return received;
}

long long ArchiveFetch::fetch_once(RepositorySource& source) {
  const std::string& local_path = local_path_;
  const std::string& file_name = *step_.file_name;
  check_.reset();
  if (step_.sha256) check_.emplace(signed_index_ ? step_.size : -1);
  long long received = source.fetch(file_name, local_path, step_.size, check_ ? &*check_ : nullptr);
  if (received != -1) return received;
  if (check_ && check_->exceeded()) {
    ::unlink(local_path.c_str());
    report(MSG_ERROR, "Update file %s is larger than its signed size of %d bytes",
           file_name.c_str(), step_.size);
  } else {
    report(MSG_ERROR, "Couldn't get update file %s: %s", file_name.c_str(), error_text);
    report_failure_cause();
  }
  return -1;
}

int ArchiveFetch::verify() {
  if (verified_) return *verified_;
  return check_digest();
}

int ArchiveFetch::check_digest() {
  if (!check_) return 0;
  if (check_->finish() == *step_.sha256) return 0;
  ::unlink(local_path_.c_str());
  report(MSG_ERROR, "Update file %s does not match its digest in update.rev",
         step_.file_name->c_str());
  return -1;
}
