/*
 * Gets the update index and leads the way through it from the installed revision. start_walk_at
 * fetches and checks the index, from several mirrors if there are any, and returns a RevisionWalk.
 * The walk holds the revision reached and a mark for each index revision already passed; find_step
 * looks up and checks the next step, and advance moves on and sets the mark. Looking ahead is done
 * on copies, which share the parsed index but have their own position and marks. for_each_step
 * drives a caller's work and may stop early at a phased step.
 */
#include "update/revision_walk.h"

#include <sys/stat.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "base/file_io.h"
#include "report/report.h"
#include "update/index_fetch.h"
#include "update/mirror_failover.h"
#include "update/signed_index.h"

// Why current.rev gave no revision, as the verbose line after the error.
void report_current_revision_cause() {
  struct stat info;
  // Tells a file that cannot be reached, where errno gives the cause, from one that is there but
  // did not parse.
  if (::stat("current.rev", &info) != 0) {
    report(MSG_VERBOSE, "current.rev: %s", std::strerror(errno));
  } else {
    report(MSG_VERBOSE, "current.rev: its first line does not hold one revision alone");
  }
}

std::optional<std::string> installed_revision() {
  RevisionRecord current;
  if (read_current_revision(current) != 0) {
    report(MSG_ERROR, "Could not discover current revision");
    return std::nullopt;
  }
  return current.revision;
}

// Reads nothing yet: fetch_index builds the signed walk before its index has arrived, and index()
// opens the file on first use.
RevisionWalk::RevisionWalk(std::string installed, std::string index_path, bool signed_index)
    : reached_(std::move(installed)),
      index_path_(std::move(index_path)),
      signed_index_(signed_index) {}

const RevisionIndex& RevisionWalk::index() const {
  // The order matters: pass() uses index_ and writes into passed_, so both must be set up first.
  // Marking the starting revision lets a step back to it be seen as a loop.
  if (!index_) {
    index_ = std::make_shared<const RevisionIndex>(index_path_);
    passed_.assign(index_->revision_count(), false);
    pass(reached_);
  }
  return *index_;
}

// Only revisions that start a line are marked: the walk goes on only from
// those, so a revision without a line is never one it passed.
void RevisionWalk::pass(const std::string& revision) const {
  if (std::optional<std::size_t> ordinal = index_->ordinal(revision)) passed_[*ordinal] = true;
}

bool RevisionWalk::has_passed(const std::string& revision) const {
  std::optional<std::size_t> ordinal = index().ordinal(revision);
  return ordinal && passed_[*ordinal];
}

// Gives 1 with `step` filled in, 0 where the chain ends, and -1 for an index or line that cannot
// be used. It reports nothing, so the look-ahead methods can use it quietly.
int RevisionWalk::look_up(RevisionRecord& step) const { return index().find(reached_, step); }

int RevisionWalk::find_step(RevisionRecord& step) {
  int result = look_up(step);
  if (result == -1) {
    report(MSG_ERROR, "Could not find next revision");
    report(MSG_VERBOSE,
           "%s: cannot be read, or a line is longer than 249 characters or lacks its "
           "newline, or the line of revision %s lacks a usable next revision or archive name",
           index_path_.c_str(), reached_.c_str());
    return -1;
  }
  if (result == 1 && has_passed(*step.next_revision)) {
    report(MSG_ERROR, "Update index loops back to revision %s", step.next_revision->c_str());
    free_revision_record(step);
    return -1;
  }
  // Without a digest the verified index would say nothing about the archive's content.
  if (result == 1 && signed_index_ && !step.sha256) {
    report(MSG_ERROR, "Step %s -> %s of the signed update index has no archive digest",
           step.revision->c_str(), step.next_revision->c_str());
    free_revision_record(step);
    return -1;
  }
  return result;
}

int RevisionWalk::check_chain(bool every_fault) const {
  index();  // read here, so that the probe shares it with this walk
  // The copy moves along the chain in place of this walk, whose position and marks stay as they
  // are. Marks also end the loop, as a chain that returns to a passed revision stops there.
  RevisionWalk probe = *this;
  for (;;) {
    RevisionRecord step;
    if (every_fault) {
      int found = probe.find_step(step);
      if (found != 1) return found;
    } else {
      // Faults other than a missing digest are left for the walk to meet.
      if (probe.look_up(step) != 1 || probe.has_passed(*step.next_revision)) return 0;
      // The probe has not moved, so find_step meets the same step again, this time reporting the
      // missing digest and returning -1.
      if (signed_index_ && !step.sha256) return probe.find_step(step);
    }
    probe.advance(step);
  }
}

RevisionWalk::Reach RevisionWalk::reach() const {
  index();  // read here, so that the probe shares it with this walk
  RevisionWalk probe = *this;
  Reach reach{0, reached_};
  for (;;) {
    RevisionRecord step;
    if (probe.look_up(step) != 1) return reach;
    // Copied out because the record is freed before the name is used.
    const std::string next = *step.next_revision;
    const bool loops = probe.has_passed(next);
    free_revision_record(step);
    if (loops) return reach;
    reach.end = next;
    ++reach.steps;
    probe.reached_ = next;
    probe.pass(next);
  }
}

void RevisionWalk::advance(const RevisionRecord& step) {
  reached_ = *step.next_revision;
  // pass() uses index_ directly, so the index must have been read by now.
  index();
  pass(reached_);
}

void RevisionWalk::start_at(const std::string& revision) {
  reached_ = revision;
  index();
  // Old marks are dropped because the route begins anew; a revision passed on the earlier route
  // would otherwise look like a loop.
  passed_.assign(index_->revision_count(), false);
  pass(reached_);
}

// Returns how many steps were visited, or -1 when a step cannot be found or `visit` fails. The
// position moves only after `visit` returned 0, so after a failure it still stands at the last
// completed step.
int RevisionWalk::for_each_step(const std::function<int(const RevisionRecord&)>& visit) {
  int visited = 0;
  for (;;) {
    RevisionRecord step;
    int found = find_step(step);
    if (found != 1) return found == 0 ? visited : -1;
    // Being held back is no failure: the steps taken so far count, and phased_stop_ tells where
    // and why the walk stopped.
    if (held_back_by_phase(step)) return visited;
    if (visit(step) != 0) return -1;
    advance(step);
    ++visited;
  }
}

bool RevisionWalk::held_back_by_phase(const RevisionRecord& step) {
  if (!phase_host_) return false;
  if (phases_from_) {
    // Steps before the revision in phases_from_ are taken without a phase check. Once a step
    // starts at that revision the value is cleared, and that step and the later ones are checked.
    if (*step.revision != *phases_from_) return false;
    phases_from_.reset();
  }
  // The phase lines and the host identity are read on first need and kept for the later steps; the
  // identity is not read until a step has a phase line.
  if (!phases_) {
    std::string text;
    // An index too big for the fetch was refused before the walk began.
    read_whole_file(index_path_, static_cast<std::size_t>(kMaxIndexSize), text);
    phases_ = read_phase_lines(text);
  }
  auto phase = phases_->find(*step.next_revision);
  if (phase == phases_->end()) return false;
  if (!host_id_) {
    host_id_ = read_host_identity(phase_host_->host_id_file, phase_host_->machine_id_file);
  }
  PhaseDecision decision = decide_phase(phase->second, *host_id_, *step.next_revision,
                                        phase_archive_key(step), phase_host_->choice);
  if (decision.take) return false;
  phased_stop_ = PhasedStop{*step.revision, *step.next_revision, decision};
  return true;
}

PhaseHost this_host_phases(const std::string& installation) {
  PhaseHost host;
  if (!installation.empty()) host.host_id_file = installation + "/" + kHostIdFile;
  host.choice = phase_override_from_text(std::getenv(kPhasedOverrideVariable));
  return host;
}

void report_phased_stop(const PhasedStop& stop) {
  report(MSG_STATUS, "Step %s -> %s is being phased: %d%% of hosts; this host joins at %d%%",
         stop.from.c_str(), stop.to.c_str(), stop.decision.percent, stop.decision.joins_at);
  if (stop.decision.position) {
    report(MSG_VERBOSE, "This host's position for the step: %s%%",
           phase_position_text(*stop.decision.position).c_str());
  } else {
    report(MSG_VERBOSE, "This host has no identity (%s, %s): it takes phased steps at 100%%",
           kHostIdFile, kMachineIdFile);
  }
}

int report_walk_end(int handled, MessageKind done_kind, const char* done, const char* none) {
  // Stays silent on -1, as the failure has been reported where it happened.
  if (handled == -1) return -1;
  if (handled > 0) {
    report(done_kind, "%s", done);
  } else {
    // Having nothing to do goes out as MSG_ERROR, yet the function returns 0.
    report(MSG_ERROR, "%s", none);
  }
  return 0;
}

namespace {

// One try at the index: fetched, verified when the installation is signed,
// and its chain checked (`whole`: for every fault). The walk, refused when
// a check refused the index, or nullopt after reporting a failed fetch.
std::optional<RevisionWalk> fetch_index(RepositorySource& source, const std::string& installed,
                                        bool whole, const std::string& index_path) {
  if (installation_is_signed(kTrustedKeysDir)) {
    RevisionWalk walk(installed, arrived_index_path(), true);
    SignedIndexFetch fetched = fetch_signed_index(source);
    if (fetched == SignedIndexFetch::failed) return std::nullopt;
    if (fetched == SignedIndexFetch::refused) {
      // A refused index still yields a walk, so callers can tell it from a failed fetch, which
      // yields nullopt.
      walk.refuse_index();
    } else if (walk.check_chain(whole) != 0) {
      finish_signed_index(false);
      walk.refuse_index();
    }
    return walk;
  }
  if (fetch_index_file(source, IndexFile::index, index_path) != 0) return std::nullopt;
  RevisionWalk walk(installed, index_path);
  // Without `whole`, faults in a plain index are left for find_step to report when the walk
  // reaches them.
  if (whole && walk.check_chain(true) != 0) walk.refuse_index();
  return walk;
}

}  // namespace

std::optional<RevisionWalk> start_walk(RepositorySource& source) {
  std::optional<std::string> installed = installed_revision();
  if (!installed) {
    report_current_revision_cause();
    return std::nullopt;
  }
  return start_walk_at(source, *installed, kIndexFile);
}

std::optional<RevisionWalk> start_walk_at(RepositorySource& source, const std::string& installed,
                                          const std::string& index_path) {
  report(MSG_STATUS, "Getting update index");
  std::optional<RevisionWalk> walk;
  try_mirrors_for_furthest(
      source,
      [&] {
        // Each attempt overwrites `walk`, so the one returned belongs to the last attempt made.
        // With mirrors the whole chain is checked, so that a faulty index fails here, while
        // another mirror can still be tried.
        walk = fetch_index(source, installed, has_mirrors(source), index_path);
        return walk && !walk->index_refused() ? 0 : -1;
      },
      [&] {
        RevisionWalk::Reach reach = walk->reach();
        return MirrorReach{reach.steps, reach.end};
      });
  // The result of the mirror run is not needed: an empty or refused walk already shows the
  // failure.
  return walk;
}
