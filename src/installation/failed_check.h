// What follows a failed health check (the viewer's --check): every step the
// run installed is rolled back, newest first, through the complete backup
// records, to the revision the run started from (rollback_to.h, one step
// at a time as --rollback undoes it), and the installation is held there
// with those steps named (hold.h, a quarantine), so that no run installs
// them again until the repository offers another archive for one of them
// or the hold is released.
//
// The hold is written before the first step is undone: while it names the
// steps and the installation stands at one of their target revisions, the
// rollback is unfinished, the updater installs nothing, and the viewer's
// next run finishes it (with the rollback marker of rollback.h for the step
// a kill cut in the middle), never by installing a step again.
#pragma once

#include <ctime>
#include <optional>
#include <string>
#include <vector>

#include "update/runs.h"

// The steps that lead from `start` to `reached` in the installation (the
// working directory), oldest first, as their complete backup records name
// them, each with the SHA-256 that the last fetched index (update.rev)
// gives for that very archive (empty when it gives none). nullopt, with the
// reason in `problem`, when no one chain of records leads back.
std::optional<std::vector<HeldStep>> installed_steps(const std::string& start,
                                                     const std::string& reached,
                                                     std::string& problem);

// After a check of `reached` that failed as `check` says ("exit 3"): holds
// the installation at `start` with the steps of the run, then rolls them
// back. When no chain of backup records leads back, nothing is rolled back
// and the installation is held at `reached` instead (said why). The exit
// status: 0 when `start` is installed again, else 1.
int roll_back_failed_run(const std::string& start, const std::string& reached,
                         const std::string& check, std::time_t now);

// The rollback after a failed check that a kill cut short, finished: 1
// when there was one and it is finished now (the revision reached in
// `restored`, the revision it was cut at in `cut_at`), 0 when there is none,
// -1 when it could not be finished (reported).
int finish_failed_run_rollback(std::string& cut_at, std::string& restored, std::time_t now);

// The check due (kCheckDueFile) in the installation (the working
// directory): noted before an update run with a check, with the revision
// it starts from (0, or -1 with errno set); the revision of a check still
// due, if any; removed once the check is done with (0, or -1).
int note_check_due(const std::string& start);
std::optional<std::string> check_due_from();
int clear_check_due();
