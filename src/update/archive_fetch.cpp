#include "update/archive_fetch.h"

#include <unistd.h>

#include "report/failure_cause.h"
#include "report/report.h"

ArchiveFetch::ArchiveFetch(const RevisionRecord& step, bool signed_index) : step_(step) {
  if (step.sha256) check_.emplace(signed_index ? step.size : -1);
}

long long ArchiveFetch::fetch(RepositorySource& source, const std::string& local_path) {
  local_path_ = local_path;
  const std::string& file_name = *step_.file_name;
  clear_failure_cause();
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
  if (!check_) return 0;
  if (check_->finish() == *step_.sha256) return 0;
  ::unlink(local_path_.c_str());
  report(MSG_ERROR, "Update file %s does not match its digest in update.rev",
         step_.file_name->c_str());
  return -1;
}
