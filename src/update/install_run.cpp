#include <unistd.h>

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

void record_installed(const std::string& revision) {
  RevisionRecord current;
  current.revision = revision;
  write_revision_file("current.rev", current);
  report(MSG_STATUS, "%s installed", revision.c_str());
}

}  // namespace

int install_updates(RepositorySource& source) {
  std::optional<RevisionWalk> walk = start_walk(source);
  if (!walk) return -1;

  bool finished = false;
  while (!walk->index_refused()) {
    RevisionRecord step;
    int found = walk->find_step(step);
    if (found == -1) break;
    if (found == 0) {
      report(MSG_STATUS, "Up to date");
      finished = true;
      break;
    }
    if (!install_step(source, step, walk->signed_index())) break;
    walk->advance(step);
    record_installed(walk->reached());
  }
  if (walk->signed_index() && !walk->index_refused()) finish_signed_index(finished);
  report(MSG_STATUS, "Update %s.  Current version is %s", finished ? "finished" : "failed",
         walk->reached().c_str());
  return finished ? 0 : -1;
}
