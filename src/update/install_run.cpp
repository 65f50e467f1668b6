#include <unistd.h>

#include "report/failure_cause.h"
#include "report/report.h"
#include "update/install_update.h"
#include "update/revision_walk.h"
#include "update/runs.h"
#include "update/signed_index.h"

namespace {

// Installs one step with progress.upd naming it meanwhile; true when the
// step is installed.
bool install_step(RepositorySource& source, const RevisionRecord& step, bool signed_index) {
  report(MSG_STATUS, "Installing %s", step.next_revision->c_str());
  write_revision_file("progress.upd", step);
  int result = install_update(source, step, signed_index);
  ::unlink("progress.upd");
  return result == 0;
}

// Writes `revision` to current.rev; reports the failure (the revision and
// then its cause) when the file cannot be replaced.
bool record_revision(const std::string& revision) {
  RevisionRecord current;
  current.revision = revision;
  clear_failure_cause();
  if (write_revision_file("current.rev", current) == 0) return true;
  note_path_failure("current.rev");
  report(MSG_ERROR, "Could not record revision %s in current.rev", revision.c_str());
  report_failure_cause();
  return false;
}

}  // namespace

int install_updates(RepositorySource& source) {
  // A run killed while writing a revision file leaves its temporary file.
  remove_revision_leftovers();
  std::optional<RevisionWalk> walk = start_walk(source);
  if (!walk) return -1;

  bool finished = false;
  bool recordable = false;
  std::optional<std::string> unrecorded_from;
  while (!walk->index_refused()) {
    RevisionRecord step;
    int found = walk->find_step(step);
    if (found == -1) break;
    if (found == 0) {
      report(MSG_STATUS, "Up to date");
      finished = true;
      break;
    }
    // A step whose revision cannot be recorded would be installed again by
    // every later run: make sure current.rev can be replaced before the
    // first step changes anything.
    if (!recordable && !record_revision(walk->reached())) break;
    recordable = true;
    if (!install_step(source, step, walk->signed_index())) break;
    std::string recorded = walk->reached();
    walk->advance(step);
    if (!record_revision(walk->reached())) {
      // The summary names the revision current.rev still holds.
      unrecorded_from = recorded;
      break;
    }
    report(MSG_STATUS, "%s installed", walk->reached().c_str());
  }
  if (walk->signed_index() && !walk->index_refused()) finish_signed_index(finished);
  report(MSG_STATUS, "Update %s.  Current version is %s", finished ? "finished" : "failed",
         unrecorded_from.value_or(walk->reached()).c_str());
  return finished ? 0 : -1;
}
