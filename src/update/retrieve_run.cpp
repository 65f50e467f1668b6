/*
 * Fills a directory with what a repository serves: the index, its signature when it was verified,
 * and the archives this installation would need. retrieve_updates obtains the walk from start_run,
 * retrieve_walk copies the index files and then goes along the steps, and retrieve_archive fetches
 * and checks each archive. Archives are only stored here, not extracted.
 */
#include "files/file_helpers.h"
#include "report/report.h"
#include "update/archive_fetch.h"
#include "update/full_image_start.h"
#include "update/revision_walk.h"
#include "update/runs.h"
#include "update/signed_index.h"

namespace {

constexpr std::size_t kPathBuffer = 1024;

// Fetches one archive of the walk into `dir`. 0, or -1 after reporting.
int retrieve_archive(RepositorySource& source, const std::string& dir, const RevisionRecord& step,
                     bool signed_index) {
  const std::string& file_name = *step.file_name;
  // Directory and name may have 1019 characters together; the margin covers the slash and a
  // terminating zero.
  if (dir.size() + file_name.size() + 5 > kPathBuffer) {
    report(MSG_ERROR, "Filename %s/%s is too long\n", dir.c_str(), file_name.c_str());
    return -1;
  }
  ArchiveFetch fetch(step, signed_index);
  long long got = fetch.fetch(source, dir + "/" + file_name);
  if (got == -1) return -1;
  // A differing size only brings a warning here; the result comes from verify().
  if (got != step.size) {
    report(MSG_STATUS, "Warning: got %lld bytes, expected %d", got, step.size);
  }
  return fetch.verify();
}

// `image`: the full image the install run would take first, or nullopt.
int retrieve_walk(RepositorySource& source, const std::string& dir, RevisionWalk& walk,
                  const std::optional<RevisionRecord>& image) {
  // "/update.rev" and a terminating zero take 12 of the 16 spare characters.
  if (dir.size() + 16 > kPathBuffer) {
    report(MSG_ERROR, "Filename %s/update.rev is is too long\n", dir.c_str());
    return -1;
  }
  // A signed walk reads the index that arrived with the signature, so the copy must come from that
  // same file to match it.
  const std::string index = walk.signed_index() ? arrived_index_path() : "update.rev";
  if (copy_file(index, dir + "/update.rev") == -1) {
    report(MSG_ERROR, "Could not save the update database\n");
    return -1;
  }
  // A mirror made by a verified run can be served onward and verified again.
  if (walk.signed_index() &&
      copy_file(arrived_signature_path(), dir + "/" + kIndexSignatureName) == -1) {
    report(MSG_ERROR, "Could not save the index signature %s/%s", dir.c_str(), kIndexSignatureName);
    return -1;
  }

  if (image) {
    if (retrieve_archive(source, dir, *image, walk.signed_index()) != 0) return -1;
    report(MSG_STATUS, "Full image %s retrieved", image->next_revision->c_str());
  }
  int retrieved_count = walk.for_each_step([&](const RevisionRecord& step) {
    if (retrieve_archive(source, dir, step, walk.signed_index()) != 0) return -1;
    report(MSG_STATUS, "%s retrieved", step.next_revision->c_str());
    return 0;
  });
  // The image counts as one retrieval: with an image and no steps the run ends with "All files
  // retrieved", not with "No new updates to retrieve".
  if (image && retrieved_count >= 0) ++retrieved_count;
  return report_walk_end(retrieved_count, MSG_STATUS, "All files retrieved",
                         "No new updates to retrieve");
}

}  // namespace

int retrieve_updates(RepositorySource& source, const std::string& dir) {
  RunStart start = start_run(source);
  std::optional<RevisionWalk>& walk = start.walk;
  if (!walk || walk->index_refused()) return -1;
  int result = retrieve_walk(source, dir, *walk, start.image);
  // Called only after retrieve_walk, which still reads the arrived index and signature.
  if (walk->signed_index()) finish_signed_index(result == 0);
  return result;
}
