// The three modes of the updater: installing every pending step, retrieving
// the pending archives into a directory, and listing the MD5 signatures of
// archives retrieved that way. Each reports its own progress and failures;
// the result (0 success, -1 failure) does not change the exit status.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "source/repository_source.h"

// A step of a run whose health check failed, as the index offered it then.
struct HeldStep {
  std::string from;
  std::string to;
  std::string archive;
  std::string sha256;  // 64 lower-case hex digits, or empty when the index gave none
};

// A revision the installation is held at (installation/hold.h): the install
// run takes no step that starts there, and says why with `description`.
//
// A hold after a failed health check (a quarantine) names the steps of that
// run in `steps`. While the installation stands at one of their target
// revisions the rollback back to `revision` is unfinished, and the run
// takes no step at all. At `revision` the run stops with `quarantine` as
// its warning, unless the index now offers another archive (name or
// SHA-256) for one of the steps: then `lift` removes the hold (0, or -1
// with errno set) and the run goes on.
struct HeldRevision {
  std::string revision;
  std::string description;  // "held at 1.2 since ...: <reason>"
  std::vector<HeldStep> steps;
  std::string quarantine;  // "held at 1.2: the check failed after installing 1.3 ..."
  std::function<int()> lift;
};

// What install_updates gives for a run that a quarantine stopped: no step
// taken, the hold in place.
inline constexpr int kStoppedByQuarantine = 1;

// 0 finished, -1 failed, kStoppedByQuarantine.
int install_updates(RepositorySource& source,
                    const std::optional<HeldRevision>& held = std::nullopt);
int retrieve_updates(RepositorySource& source, const std::string& dir);
int list_signatures(const std::string& dir);
