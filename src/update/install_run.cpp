#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "base/installation_layout.h"
#include "report/failure_cause.h"
#include "report/report.h"
#include "update/full_image_start.h"
#include "update/install_update.h"
#include "update/revision_walk.h"
#include "update/runs.h"
#include "update/signed_index.h"
#include "update/space_reclaim.h"
#include "update/step_back_out.h"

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

// Installs the image the run starts with, as a step is installed
// (progress.upd naming it meanwhile), and records its revision.
bool install_image(RepositorySource& source, const RevisionRecord& image, const std::string& host,
                   bool signed_index) {
  report_image_install(image, host);
  write_revision_file(kProgressFile, image);
  int result = install_full_image(source, image, signed_index);
  ::unlink(kProgressFile);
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

// Whether the index at `index_path` offers another archive than `held` for
// the held step's starting revision: another name, digest or target. A step
// the index no longer offers is no other archive.
bool offers_another_archive(const std::string& index_path, const HeldStep& held) {
  RevisionRecord wanted, step;
  wanted.revision = held.from;
  if (find_revision_step_in(index_path.c_str(), wanted, step) != 1) return false;
  const std::string digest = step.sha256 ? sha256_hex(*step.sha256) : std::string();
  return step.next_revision != held.to || step.file_name != held.archive || digest != held.sha256;
}

enum class QuarantineMeeting { goes_on, lifted, stops };

// A quarantine meets the run that starts at `installed`: the run goes on
// (no quarantine, or the installation elsewhere), the hold is lifted because
// the index offers another archive, or the run stops here, said as a
// warning, or as an error while the rollback after the failed check is
// unfinished.
QuarantineMeeting meet_quarantine(const HeldRevision& held, const std::string& installed,
                                  const std::string& index_path) {
  if (held.steps.empty()) return QuarantineMeeting::goes_on;
  if (installed != held.revision) {
    for (const HeldStep& step : held.steps) {
      if (installed != step.to) continue;
      report(MSG_ERROR,
             "The rollback to %s after a failed check is unfinished: the next run of "
             "scanner-update-view finishes it; no step is installed",
             held.revision.c_str());
      return QuarantineMeeting::stops;
    }
    return QuarantineMeeting::goes_on;
  }
  for (const HeldStep& step : held.steps) {
    if (!offers_another_archive(index_path, step)) continue;
    if (!held.lift || held.lift() != 0) {
      report(MSG_ERROR, "Could not lift the hold at %s: %s", held.revision.c_str(),
             std::strerror(errno));
      return QuarantineMeeting::stops;
    }
    report(MSG_STATUS,
           "The repository offers another archive for the held step %s -> %s: the hold at %s "
           "is lifted",
           step.from.c_str(), step.to.c_str(), held.revision.c_str());
    return QuarantineMeeting::lifted;
  }
  report(MSG_WARNING, "%s", held.quarantine.c_str());
  return QuarantineMeeting::stops;
}

}  // namespace

int install_updates(RepositorySource& source, const std::optional<HeldRevision>& held) {
  // A run killed while writing a revision file leaves its temporary file.
  remove_revision_leftovers();
  // A step that failed and was being backed out when a kill came: its files
  // are put back before anything else is done.
  if (!finish_interrupted_back_out()) return -1;
  ImageBounds bounds{this_host_phases(), std::nullopt};
  if (held) bounds.held = held->revision;
  RunStart start = start_run(source, bounds);
  std::optional<RevisionWalk>& walk = start.walk;
  if (!walk) return -1;

  // A lifted quarantine holds nothing back any more.
  bool holding = held.has_value();
  if (held && !walk->index_refused()) {
    const std::string installed = start.image ? *start.image->revision : walk->reached();
    QuarantineMeeting meeting = meet_quarantine(*held, installed, walk->index_path());
    if (meeting == QuarantineMeeting::stops) {
      // The index was sound: it stays as the one last fetched.
      if (walk->signed_index()) finish_signed_index(true);
      report(MSG_STATUS, "Update failed.  Current version is %s", installed.c_str());
      return kStoppedByQuarantine;
    }
    holding = meeting != QuarantineMeeting::lifted;
  }

  bool recordable = false;
  bool stopped_by_hold = false;
  int installed = -1;
  // A host that cannot walk waits for the image it may not take yet, as at
  // a step: until the hold is released, or for its phase.
  if (!walk->index_refused() && start.held) {
    report(MSG_WARNING, "%s; the steps after it are installed once it is released",
           held->description.c_str());
    stopped_by_hold = true;
  } else if (!walk->index_refused() && start.phased) {
    report_phased_stop(*start.phased);
    installed = 0;
  }
  // The walk stands at the image's revision before the image is installed:
  // until then the installation holds the revision it started from.
  std::optional<std::string> image_failed_at;
  if (!walk->index_refused() && start.image) {
    // Without current.rev there is nothing to rewrite before the image:
    // its absence is what a rollback puts back.
    const std::string& from = *start.image->revision;
    recordable = from == kNoRevisionWord || record_revision(from);
    if (recordable && install_image(source, *start.image, start.host, walk->signed_index()) &&
        record_revision(walk->reached())) {
      report(MSG_STATUS, "%s installed", walk->reached().c_str());
    } else {
      image_failed_at = from;
      walk->refuse_index();
      if (walk->signed_index()) finish_signed_index(false);
    }
  }
  if (!walk->index_refused() && !start.held && !start.phased) {
    walk->follow_phases(bounds.phases.value());
    installed = walk->for_each_step([&](const RevisionRecord& step) {
      if (holding && *step.revision == held->revision) {
        report(MSG_WARNING, "%s; the steps after it are installed once it is released",
               held->description.c_str());
        stopped_by_hold = true;
        return -1;
      }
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
  const bool finished = installed >= 0 || stopped_by_hold;
  if (installed >= 0 && walk->phased_stop()) report_phased_stop(*walk->phased_stop());
  if (installed >= 0) report(MSG_STATUS, "Up to date");
  if (walk->signed_index() && !walk->index_refused()) finish_signed_index(finished);
  const std::string holds = image_failed_at.value_or(walk->reached());
  report(MSG_STATUS, "Update %s.  Current version is %s", finished ? "finished" : "failed",
         holds == kNoRevisionWord ? "unknown" : holds.c_str());
  return finished ? 0 : -1;
}
