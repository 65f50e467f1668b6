// What each repository of a mirror list ("mirrors FILE") did in an update
// run, as the viewer learns it when the run has ended: the list read as the
// updater reads it (driver/mirror_list.h), and the warnings that came over
// the link. Every mirror is asked for the index; an archive goes to the
// index's mirror first and to the others only when one fails. So once the
// run asked for the index, a mirror the updater named in a "Mirror NAME
// failed: " warning failed (it could not be reached, or served what the run
// refused: a tampered index, an archive that does not match its digest),
// and every other one served what the run asked of it. A run that never
// asked for the index tells nothing of its mirrors.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "installation/viewer_state.h"
#include "link_view.h"

// The mirror list that the updater's `arguments` name ("mirrors FILE"),
// a relative FILE taken against `directory` (the installation, where the
// updater works); nothing for any other kind of repository.
std::optional<std::string> mirror_list_of(const std::vector<std::string>& arguments,
                                          const std::string& directory);

// How the metrics name a mirror: `name` (the list line's words without the
// login, as the updater's warnings name it) with any "user:password@" left
// out of its host words as well, so that no credential ever reaches a label.
std::string mirror_label(const std::string& name);

// The outcome of each mirror of `names` (as the updater names them, in
// list order) after a run the link told `trace` of, labelled by
// mirror_label; empty when the run never asked for the index.
std::vector<MirrorOutcome> mirror_outcomes(const std::vector<std::string>& names,
                                           const RunTrace& trace);

// The outcome of each mirror of the list the updater's `arguments` name,
// read from `directory` as above; empty for a run without a mirror list, or
// one whose list cannot be read now.
std::vector<MirrorOutcome> run_mirror_outcomes(const std::vector<std::string>& arguments,
                                               const std::string& directory, const RunTrace& trace);
