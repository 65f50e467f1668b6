// Holds: an administrator keeps the installation at a revision (--hold,
// or a rollback, which is meant to last) until it is released (--release).
// The hold lives in the state file ".scanner-update.hold" (named in
// base/installation_layout.h, replaced whole with replace_file): the held
// revision, since when, and why. An install run honours it: no step that
// starts at the held revision is taken (update/runs.h takes the hold as a
// HeldRevision); --status, its JSON and the metrics show it.
//
// The file, one item per line, each ending in "\n":
//   scanner-update hold 1
//   revision <revision>
//   since <seconds since the epoch>
//   reason <text, one line>
//   step <from> <to> <archive> <sha256 or ->   only after a failed health check:
//                    one per step of the run whose check failed
//   check <text, one line>   only then: how the check failed ("exit 3")
//   end
// A hold after a failed check (a quarantine, health_check_hold.h) keeps the
// installation at the revision the run started from; the install run lifts
// it when the index offers another archive for one of its steps. A file
// without the optional items is a hold set by hand, as before.
#pragma once

#include <ctime>
#include <optional>
#include <string>
#include <vector>

#include "update/runs.h"

struct Hold {
  std::string revision;
  long long since = 0;
  std::string reason;
  std::vector<HeldStep> steps;  // a quarantine's steps, oldest first
  std::string check;            // how the check failed, for a quarantine
};

std::string format_hold(const Hold& hold);

// The hold held in `text`, or nullopt when it is not a whole one.
std::optional<Hold> parse_hold(const std::string& text);

// The hold of the installation at `directory`: 1 (in `hold`), 0 none, -1
// a file that cannot be read or is not a whole hold (errno set, or EINVAL).
int read_hold(const std::string& directory, Hold& hold);

// The hold as the install run honours it, with the words it shows; a
// quarantine lifted with `lift`.
HeldRevision held_revision(const Hold& hold, std::function<int()> lift = nullptr);

// For a quarantine: "held at 1.2: the check failed after installing 1.3
// (exit 3) on 2026-12-14T05:03:05Z; the steps are retried when the
// repository offers another archive for one of them, or after --release".
std::string describe_quarantine(const Hold& hold);

// Removes the hold file of the installation (the working directory), the
// caller holding the lock: 0, gone already included, or -1 with errno set.
int remove_hold();

// "held at 1.2 since 2026-12-14 19:43 UTC: <reason>".
std::string describe_hold(const Hold& hold);

// --hold: holds the installation (the working directory) at `revision`, the
// installed revision when not given, under the installation lock. The exit
// status, 0 or 1; refusals reported as MSG_ERROR.
int hold_installation(const std::optional<std::string>& revision, const std::string& reason,
                      std::time_t now);

// Writes the hold of the installation (the working directory) as given,
// the caller holding the lock. 0, or -1 with errno set.
int write_hold(const Hold& hold);

// --release: removes the hold, under the installation lock. 0 or 1.
int release_installation();
