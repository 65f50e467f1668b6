// The viewer's look ahead (--pending): which steps an install run would take
// now and how much it would download. Only the update index is fetched,
// through the same repository source as the updater's, into a scratch
// directory outside the installation (within the updater's caps, and removed
// also when SIGINT, SIGTERM or SIGHUP ends the look ahead), and walked from
// the installed revision with the updater's own rules (unusable lines,
// loops, and the stop before a step this host is not yet in, which it lists
// as phased rather than pending). An installation that holds trusted keys checks the index's
// signature and expiry first, as the updater does. Nothing in the installation changes and no lock
// is taken.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "installation/unknown_revision.h"
#include "source/repository_source.h"
#include "update/revision_walk.h"

// Exit statuses, as package tools that check for updates give them.
constexpr int kNothingPending = 0;
constexpr int kPendingFailed = 1;
constexpr int kStepsPending = 100;

struct PendingStep {
  std::string from;
  std::string to;
  std::string archive;
  int32_t size = 0;         // 0: the index gives no size
  bool full_image = false;  // a full image of `to`, taken by a host that cannot walk
};

// Walks the index file at `index_path` from `installed` to the newest
// revision, or to the step this host is not yet in as the updater's walk
// does (its phases, as `host` meets them; the stop in `phased` when given),
// collecting every step into `steps`; a `signed_index` must give every step
// its archive digest. 0, or -1 after the walk reported what is wrong with
// the index.
int collect_pending_steps(const std::string& installed, const std::string& index_path,
                          std::vector<PendingStep>& steps, bool signed_index = false,
                          std::optional<PhasedStop>* phased = nullptr,
                          const PhaseHost& host = this_host_phases());

// The text shown for a walk: the installed revision, one line per step
// (from, to, archive, size) and the total size, or "Up to date"; then the
// step the walk stopped before for its phase, when it did.
std::string describe_pending(const std::string& installed, const std::vector<PendingStep>& steps,
                             const std::optional<PhasedStop>& phased = std::nullopt);

// The exit status that goes with a successful walk.
int pending_status(const std::vector<PendingStep>& steps);

// What a look ahead found, for the viewer's record: `counted` once the
// index was fetched and walked.
struct PendingFindings {
  bool counted = false;
  std::string installed;  // empty: the installation has no current.rev
  std::vector<PendingStep> steps;
  bool unknown_revision = false;     // the index knows no step from or to it
  std::optional<PhasedStop> phased;  // the step this host is not yet in
};

// The whole look ahead, run in the installation directory (the working
// directory) with the repository that the settings describe. Failures are
// reported as MSG_ERROR in the updater's words (an installation without
// current.rev is told so, as before, unless the index offers it an image,
// which is listed with the steps after it); an installed revision that
// the index does not know is warned of and ends it as failed. The steps are
// shown unless `show_text` is false; `findings` receives what was found.
// With `verbose` the warning names where the index starts. The exit status.
int show_pending_steps(PendingFindings& findings, bool show_text = true, bool verbose = false);

// Warns that `installed` is not in the index whose `position` is given;
// with `verbose` a second line names the revisions the index starts from.
void warn_unknown_revision(const std::string& installed, const IndexPosition& position,
                           bool verbose);
