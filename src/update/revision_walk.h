// The walk through the update index that all three runs share: from the
// installed revision, one step at a time, to the newest revision. It stops
// an index whose steps lead back to a revision already passed. In an
// installation with trusted keys the index is verified before the walk
// starts and every step must carry its archive's digest. An install run
// (and the viewer's look ahead) follows the index's phases: the walk stops
// before a step this host is not yet in. A retrieve-only run fetches every
// step: what it collects is served onward, with the index and its phases.
#pragma once

#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/installation_layout.h"
#include "report/report.h"
#include "revision/phase.h"
#include "revision/revision_file.h"
#include "revision/revision_index.h"
#include "source/repository_source.h"

// How this host meets phased steps (revision/phase.h): its identity, read
// only when a phased step is met, and the override that
// kPhasedOverrideVariable names.
struct PhaseHost {
  std::string host_id_file = kHostIdFile;
  std::string machine_id_file = kMachineIdFile;
  PhaseOverride choice = PhaseOverride::published;
};

// The environment variable through which the viewer's --include-phased and
// --exclude-phased (or an administrator) reach the updater: "include" or
// "exclude"; unset or any other value keeps to the published shares.
inline constexpr const char* kPhasedOverrideVariable = "SCANNER_UPDATE_PHASED";

// This host as the environment and the installation in `installation` (the
// working directory when empty) describe it.
PhaseHost this_host_phases(const std::string& installation = "");

// A step the walk stopped before because this host is not yet in its phase.
struct PhasedStop {
  std::string from, to;
  PhaseDecision decision;
};

// Reports the stop: "Step FROM -> TO is being phased: P% of hosts; this
// host joins at J%".
void report_phased_stop(const PhasedStop& stop);

// The revision recorded in current.rev, or nullopt after reporting
// "Could not discover current revision".
std::optional<std::string> installed_revision();

// Reports why current.rev gave no revision (its absence, or a first line
// that holds none) as the MSG_VERBOSE cause line under the error.
void report_current_revision_cause();

class RevisionWalk {
 public:
  // Walks the update.rev of the working directory, or the index file at
  // `index_path` (a look ahead keeps its copy outside the installation).
  // With `signed_index` the index was verified and every step must carry
  // its archive's digest. The index is read once, at the first lookup (it
  // may still be arriving when the walk is made), and every step after is
  // found in constant time.
  explicit RevisionWalk(std::string installed, std::string index_path = "update.rev",
                        bool signed_index = false);

  const std::string& reached() const { return reached_; }

  // True when the installation trusts only signed indexes: the index was
  // verified, and every step needs a digest and stays within its size.
  bool signed_index() const { return signed_index_; }

  // True when the signed index was refused (already reported): the run
  // ends as failed without a step.
  bool index_refused() const { return index_refused_; }
  void refuse_index() { index_refused_ = true; }

  // Looks up the step of the revision reached in the index. 1: found; 0: no
  // further step; -1: the index is unusable ("Could not find next
  // revision"), the step leads back to a revision already passed ("Update
  // index loops back to revision %s"), or a step of a signed index has no
  // digest; all reported here.
  int find_step(RevisionRecord& step);

  // Walks the rest of the index from the revision reached without moving
  // on, so that an index is refused whole before its first step is taken.
  // -1 after reporting, as find_step does, the first step of a signed
  // index without a digest, and with `every_fault` the first fault of any
  // kind find_step refuses (an unusable line, a loop); else 0.
  int check_chain(bool every_fault) const;

  // How far the index leads from the revision reached, without moving on:
  // the steps of its chain and the revision they end at, a fault or a loop
  // ending the count as the walk would stop there.
  struct Reach {
    long long steps = 0;
    std::string end;
  };
  Reach reach() const;
  // Makes for_each_step stop before a step that `host` is not yet in, as the
  // "#phase" lines of the index decide (read once, when first needed).
  void follow_phases(PhaseHost host) { phase_host_ = std::move(host); }

  // Leaves the steps before `revision` undrawn: a host reinstalling from an
  // older image took them already. The phases apply again from the step
  // that starts there.
  void follow_phases_from(std::string revision) { phases_from_ = std::move(revision); }

  // Where for_each_step stopped for a phase, when it did.
  const std::optional<PhasedStop>& phased_stop() const { return phased_stop_; }

  // Moves on to the step's next revision.
  void advance(const RevisionRecord& step);

  // Starts the walk again at `revision` (a full image installed there),
  // with no revision passed but that one.
  void start_at(const std::string& revision);

  const std::string& index_path() const { return index_path_; }

  // Walks the steps from the revision reached: each step found is handed to
  // `visit`, and once it gives 0 the walk advances to the step's next
  // revision. The number of steps visited when no further step is found, or
  // when a phase holds the next one back (phased_stop); -1 when find_step failed (reported there)
  // or `visit` gave -1.
  int for_each_step(const std::function<int(const RevisionRecord&)>& visit);

 private:
  // The index, read at the first lookup; copies of the walk share it. The
  // revisions passed are marked by their ordinals in it from then on.
  const RevisionIndex& index() const;
  void pass(const std::string& revision) const;
  bool has_passed(const std::string& revision) const;
  // The step of the revision reached, as find_revision_step_in gives it.
  int look_up(RevisionRecord& step) const;

  std::string reached_;
  std::string index_path_;
  mutable std::shared_ptr<const RevisionIndex> index_;
  mutable std::vector<bool> passed_;
  bool signed_index_ = false;
  bool index_refused_ = false;
  std::optional<PhaseHost> phase_host_;
  std::optional<std::string> phases_from_;
  std::optional<std::map<std::string, int>> phases_;
  std::optional<std::optional<std::string>> host_id_;
  std::optional<PhasedStop> phased_stop_;

  // True when following phases and this host is not yet in the step's.
  bool held_back_by_phase(const RevisionRecord& step);
};

// The end of a walk that handled `handled` archives (-1: it failed, already
// reported): `done` reported as `done_kind` after at least one, else `none`
// as an error. 0, or -1 for a failed walk.
int report_walk_end(int handled, MessageKind done_kind, const char* done, const char* none);

// The start of the install and retrieve-only runs: the installed revision,
// then a fresh update.rev fetched from the repository into the working
// directory ("Getting update index"; at most kMaxIndexSize bytes, index_fetch.h). When the
// installation has trusted keys the index is verified where it arrived and
// walked there; the run ends with finish_signed_index (signed_index.h). A
// signed index with a step without digest is refused before any step. From
// mirrors (source/mirror_source.h) every mirror's index is fetched and
// checked, its whole chain included, and the one that leads furthest from
// the installed revision is walked (update/mirror_failover.h). The walk (which
// may tell that the index was refused), or nullopt after reporting what
// failed.
std::optional<RevisionWalk> start_walk(RepositorySource& source);

// The same from `installed` as given, without reading current.rev; an
// unsigned index is fetched into `index_path` instead of update.rev.
std::optional<RevisionWalk> start_walk_at(RepositorySource& source, const std::string& installed,
                                          const std::string& index_path);
