// Fetching the archive of one step with the checks its index line asks for.
// When the line carries the archive's SHA-256 (fifth field), the archive is
// hashed while it arrives (it is never read a second time for that) and
// compared before anything opens it. In a signed index the fetch also stops
// as soon as more bytes arrive than the line's size, so an endless stream
// cannot fill the disk. Refused archives are removed. From a source made
// of mirrors the archive comes from the index's mirror first and then from
// each other mirror, until one brings it whole and matching its digest.
#pragma once

#include <optional>
#include <string>

#include "files/transfer_check.h"
#include "revision/revision_file.h"
#include "source/repository_source.h"

class ArchiveFetch {
 public:
  ArchiveFetch(const RevisionRecord& step, bool signed_index);

  // Fetches the step's archive into `local_path` (expected size: the step's
  // size). Bytes written, or -1 after one MSG_ERROR: "Couldn't get update
  // file %s: %s", or, when more bytes arrived than the signed size, "Update
  // file %s is larger than its signed size of %d bytes".
  long long fetch(RepositorySource& source, const std::string& local_path);

  // After a successful fetch (from mirrors: checked already): 0 when the step has no digest or the
  // archive matches it; -1 after reporting "Update file %s does not match its digest in
  // update.rev".
  int verify();

 private:
  long long fetch_once(RepositorySource& source);
  int check_digest();

  const RevisionRecord& step_;
  bool signed_index_;
  std::optional<int> verified_;
  std::optional<TransferCheck> check_;
  std::string local_path_;
};
