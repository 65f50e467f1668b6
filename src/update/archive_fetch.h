// Fetching the archive of one step with the checks its index line asks for.
// When the line carries the archive's SHA-256 (fifth field), the archive is
// hashed while it arrives (it is never read a second time for that) and
// compared before anything opens it. In a signed index the fetch also stops
// as soon as more bytes arrive than the line's size, so an endless stream
// cannot fill the disk. Refused archives are removed. From a source made
// of mirrors the archive comes from the index's mirror first and then from
// each other mirror, until one brings it whole and matching its digest.
//
// When the step has a digest, a download cut by a transient failure leaves
// its part in tmp/ under a name bound to that digest (kept_part_path), and
// the next attempt (a retry, another mirror, the next run) continues it:
// the part, when it is a regular file of the installation's owner with no
// other name (anything else is refused and removed), is copied from its
// descriptor into the local path while it is hashed, and the rest asked for
// from where it ends. The part stays until the continuation has ended, so a
// kill or a full disk on the way loses none of it. A continued archive that
// does not match its digest, or a continuation that brings more than the
// rest (a server that took the offset and sent the whole file), is fetched
// once from the start. Without a digest nothing is kept.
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
  // The kept archive with the rest asked for; the whole fetched once more
  // when a continued one does not match. Bytes in the file, or -1.
  long long fetch_kept(RepositorySource& source);
  // Copies the part a cut download left into the local path, hashing it
  // (discarding one that may not be continued); the bytes it holds.
  long long take_kept_part();
  int check_digest();
  void keep_part(const RepositorySource& source);

  const RevisionRecord& step_;
  bool signed_index_;
  std::optional<int> verified_;  // the digest's verdict, once known
  std::optional<TransferCheck> check_;
  std::string local_path_;
  std::string kept_path_;
};
