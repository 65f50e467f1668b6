#include <unistd.h>

#include "report/failure_cause.h"
#include "report/report.h"
#include "update/install_update.h"
#include "update/revision_walk.h"
#include "update/runs.h"
#include "update/signed_index.h"
#include "update/space_reclaim.h"

namespace {

// Installs one step with progress.upd naming it meanwhile; true when the
// step is installed.
bool install_step(RepositorySource& source, const RevisionRecord& step, bool signed_index) {
  report(MSG_STATUS, "Installing %s", step.next_revision->c_str());
  // The archive arrives and is then extracted beside what it replaces:
  // room for about twice its size, freed between steps where the policy
  // allows, rather than a fetch that fills the disk.
  if (step.size > 0) make_room(2 * static_cast<unsigned long long>(step.size));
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

  bool recordable = false;
  int installed = -1;
  if (!walk->index_refused()) {
    installed = walk->for_each_step([&](const RevisionRecord& step) {
      // A step whose revision cannot be recorded would be installed again by
      // every later run: make sure current.rev can be replaced before the
      // first step changes anything.
      if (!recordable && !record_revision(walk->reached())) return -1;
      recordable = true;
      if (!install_step(source, step, walk->signed_index())) return -1;
      // Unrecorded, the summary names the revision current.rev still holds.
      if (!record_revision(*step.next_revision)) return -1;
      report(MSG_STATUS, "%s installed", step.next_revision->c_str());
      return 0;
    });
  }
  const bool finished = installed >= 0;
  if (finished) report(MSG_STATUS, "Up to date");
  if (walk->signed_index() && !walk->index_refused()) finish_signed_index(finished);
  report(MSG_STATUS, "Update %s.  Current version is %s", finished ? "finished" : "failed",
         walk->reached().c_str());
  return finished ? 0 : -1;
}
