// Retention of the installation's working directories (--keep-backups N
// after a finished update, --prune): every installed step leaves its backup
// directory (backup/<from>) and its scratch directory (tmp/<to>) behind, so
// that without pruning the disk fills slowly over the months.
//
// Pruning keeps the backups of the last N installed steps, found by walking
// back from the installed revision through the complete backup records
// (find_records_leading_to, the same answer a rollback acts on), so that N
// rollbacks in a row stay possible; 0 keeps every backup. It never removes
// the backup of the step that starts at the installed revision (a failed
// step's record, which its retry relies on), nor the directories of a step
// named by progress.upd or of a rollback named by its marker. Other backup
// directories go, those without a complete record as well (no rollback can
// use them). In tmp/ the empty step directories and the temporary files of
// killed runs (parse_leftover) go.
//
// Before anything goes, the installed revision is proven: the last fetched
// index (update.rev), when there is one, must know it, and where complete
// backup records exist one must lead to it. A mistyped current.rev or a
// revision the publisher trimmed from the index fails that proof, and then
// nothing is removed (a refusal that says why), dry run included.
//
// Everything happens under the installation lock, so never while an update
// or a rollback runs. Directories are removed through descriptors opened
// with O_NOFOLLOW and unlinkat, so a symbolic link planted in backup/ or
// tmp/ is removed as a link or left alone, never followed.
#pragma once

#include <optional>
#include <string>
#include <vector>

// How many installed steps keep their backups when --prune is not told.
inline constexpr unsigned kDefaultKeptSteps = 3;

// The environment variable by which the viewer hands its --keep-backups N
// to the updater it runs, so that a step short of space may prune within
// that policy first (the updater's command line stays as it is).
inline constexpr const char* kKeepBackupsVariable = "SCANNER_UPDATE_KEEP_BACKUPS";

// One thing pruning removes: a directory with everything in it, or a
// single file; `bytes` is the sum of the sizes of the files (and links) in
// it, as measured when the plan was made.
struct PruneItem {
  std::string path;  // relative to the installation
  long long bytes = 0;
};

struct PrunePlan {
  std::vector<PruneItem> remove;
  std::vector<std::string> kept_backups;  // the backup directories that stay
};
// Both lists are in revision order (numbers within names compare as
// numbers: backup/1.9 before backup/1.10), backups before tmp/.

// What pruning the installation at `directory` to the backups of the last
// `keep` installed steps (0: all) would remove, from its files alone
// (nothing written, no lock taken). False, with the reason in `refusal`,
// when the state of the installation does not allow deciding (no installed
// revision, an unreadable progress.upd or rollback marker, an installed
// revision the index or the records do not prove).
bool plan_pruning(const std::string& directory, unsigned keep, PrunePlan& plan,
                  std::string& refusal);

// Prunes the installation in the working directory under the installation
// lock, printing one line per removed directory or file and a total line;
// when `quiet`, one line "Pruned N backups, freed B bytes" once a backup
// went (nothing for scratch files alone), the list before it only when
// `verbose`. With `dry_run` it shows the same ("Would ...") and changes
// nothing. The exit status: 0, or 1 after an error or a refusal.
int prune_installation(unsigned keep, bool dry_run, bool quiet, bool verbose = false);

// Prunes the installation in the working directory to the backups of the
// last `keep` installed steps (at least 1) for a run that holds the
// installation lock already and is short of space: the same plan and the
// same refusals, nothing printed. The bytes freed, or -1 when the plan is
// refused (the reason as a MSG_VERBOSE report) or nothing could be removed.
long long prune_for_space(unsigned keep);

// The bytes pruning to `keep` steps would free in the installation at
// `directory` now, or nullopt when the plan is refused.
std::optional<long long> prunable_bytes(const std::string& directory, unsigned keep);
