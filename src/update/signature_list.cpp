/*
 * Lists an MD5 line for each archive along the chain of steps that starts at the installed
 * revision. The entry point reads that revision, changes into the given directory and walks the
 * index found there. Each step goes to a helper that opens the archive, compares its size with the
 * index and reports its digest. An archive that cannot be opened ends the walk as failed.
 */
#include <fcntl.h>
#include <md5.h>
#include <sys/stat.h>
#include <unistd.h>

#include "base/unique_fd.h"
#include "report/report.h"
#include "update/revision_walk.h"
#include "update/runs.h"

namespace {

// The MD5 digest of everything readable from `fd`, as 32 upper-case
// hexadecimal digits. A failing read ends the input.
std::string md5_digits(int fd) {
  MD5_CTX context;
  MD5Init(&context);
  unsigned char block[1024];
  ssize_t got;
  while ((got = ::read(fd, block, sizeof block)) > 0) {
    MD5Update(&context, block, static_cast<size_t>(got));
  }
  unsigned char digest[MD5_DIGEST_LENGTH];
  MD5Final(digest, &context);

  static constexpr char kDigits[] = "0123456789ABCDEF";
  std::string digits;
  for (unsigned char byte : digest) {
    // The high half comes first, so a byte of 0xA7 gives "A7".
    digits += kDigits[byte >> 4];
    digits += kDigits[byte & 0x0f];
  }
  return digits;
}

// Reports the signature line of one step's archive; false after reporting
// that it cannot be opened.
bool list_one(const RevisionRecord& step) {
  const char* file_name = step.file_name->c_str();
  UniqueFd fd(::open(file_name, O_RDONLY | O_CLOEXEC));
  struct stat info;
  if (!fd || ::fstat(fd.get(), &info) != 0) {
    report(MSG_ERROR, "Can't open update file %s", file_name);
    return false;
  }
  // A wrong size only warns: the digest is still listed and the walk goes on.
  if (info.st_size != step.size) {
    report(MSG_STATUS, "Warning: file is %lld bytes, expected %d",
           static_cast<long long>(info.st_size), step.size);
  }
  report(MSG_SIGNATURE, "%s  %s", md5_digits(fd.get()).c_str(), file_name);
  return true;
}

}  // namespace

int list_signatures(const std::string& dir) {
  // Must come before the chdir, since current.rev is looked up in the working directory.
  std::optional<std::string> installed = installed_revision();
  if (!installed) return -1;
  if (::chdir(dir.c_str()) != 0) {
    report(MSG_ERROR, "Could not access directory: %s", dir.c_str());
    return -1;
  }

  // The default index path is relative, so update.rev and the archive names resolve in `dir`. No
  // phases are followed here, so no step is held back.
  RevisionWalk walk(*installed);
  int listed =
      walk.for_each_step([](const RevisionRecord& step) { return list_one(step) ? 0 : -1; });
  return report_walk_end(listed, MSG_SIGNATURE_END, "Checksums generated for all files",
                         "No files to signature");
}
