/*
 * Runs one capped fetch for either file; which one is asked for picks the cap, the repository name
 * and the failure's wording.
 */
#include "update/index_fetch.h"

#include "files/transfer_check.h"
#include "report/failure_cause.h"
#include "report/report.h"
#include "update/signed_index.h"

int fetch_index_file(RepositorySource& source, IndexFile file, const std::string& path) {
  const bool index = file == IndexFile::index;
  TransferCheck cap(index ? kMaxIndexSize : kMaxSignatureSize);
  // Cleared before the fetch, or a cause noted earlier could be reported under this failure.
  clear_failure_cause();
  if (source.fetch(index ? kIndexFile : kIndexSignatureName, path, 0, &cap) != -1) return 0;
  if (index) {
    report(MSG_ERROR, "Could not retrieve the update database: %s", error_text);
    report_failure_cause();
  } else {
    report(MSG_ERROR, "Index signature %s is missing from the repository: %s", kIndexSignatureName,
           error_text);
  }
  return -1;
}
