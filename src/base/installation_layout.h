// What an installation looks like on disk: the names of its state files and
// directories, relative to the installation directory (the working
// directory of a run), and the temporary names under which files are
// written before they are renamed into place. Every part of the program
// that reads or writes an installation takes its names from here, so that
// the updater, the viewer and the tools agree on them. Nothing here touches
// the disk; temporary names take a few random bytes from the kernel.
//
// Temporary names come in three spellings, each kept from the versions that
// introduced it, so that the leftovers of a run killed under an older
// version are still recognised and cleaned:
//   "<name>.tmpXXXXXX"   a file written to replace its target
//   "<name>%partXXXXXX"  a backup copy, backup record or rollback marker
//   "<name>%rollback"    a saved copy being put back by a rollback
//   "<sha256>%kept"      the part of an archive a cut download brought, in
//                        tmp/, named after the digest its index line gives
// (XXXXXX: six letters or digits). Installed paths never hold "%", so the
// last two can neither collide with an installed file nor be taken for one.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

// The revision the installation holds, one line.
inline constexpr const char* kCurrentRevisionFile = "current.rev";
// The step under way, written before it starts and removed when it ends.
inline constexpr const char* kProgressFile = "progress.upd";
// The repository's index as last fetched, and its signature.
inline constexpr const char* kIndexFile = "update.rev";
inline constexpr const char* kIndexSignatureName = "update.rev.minisig";
// Held (flock) by the run that changes the installation.
inline constexpr const char* kLockFile = ".scanner-update.lock";
// Names the step a rollback is undoing, from before its first change until
// after its last.
inline constexpr const char* kRollbackMarker = ".scanner-update.rollback";
// Names the failed step whose files are being put back as they were before
// it, from before the first change until after the last.
inline constexpr const char* kBackOutMarker = ".scanner-update.backout";
// A hold: the revision the installation stays at, why and since when,
// until it is released; written by the viewer, honoured by every run.
inline constexpr const char* kHoldFile = ".scanner-update.hold";
// A health check due: the revision an update run with --check started
// from, written by the viewer before the run and removed once the check
// has passed or its failure is held, so that a check a kill cut short is
// made by the next run.
inline constexpr const char* kCheckDueFile = ".scanner-update.check";
// The viewer's record of its last update run and look ahead (when, how
// each ended, what was pending, what backup/ and tmp/ held), for --status
// and monitoring; world-readable, so that an account without root's rights
// gets the same answer.
inline constexpr const char* kViewerStateFile = ".scanner-update-view.state";
// The host's own identity for phased steps, when present (clones and
// containers that share /etc/machine-id each write one); read, never sent.
inline constexpr const char* kHostIdFile = "host-id";
// The identity a host without kHostIdFile draws its phases from.
inline constexpr const char* kMachineIdFile = "/etc/machine-id";
// The notes of every installed archive, appended.
inline constexpr const char* kNotesLog = "UpdateNotes";
// The public keys that make the installation a signed one.
inline constexpr const char* kTrustedKeysDir = "trusted-keys";
// One directory per step beneath each: tmp/<to> receives the step's archive,
// backup/<from> the files the step replaces and its backup record.
inline constexpr const char* kTemporaryDir = "tmp";
inline constexpr const char* kBackupDir = "backup";
// The record that completes a step's backup, in its backup directory.
inline constexpr const char* kBackupRecordName = "%backup-record";
// In a full image's backup directory: the backups of earlier steps, set
// aside while the image is installed (update/backup_record.h).
inline constexpr const char* kEarlierBackupsName = "%earlier";
// A fetched signed index waits here until its signature is checked. Kept
// apart from the step directories of tmp/: a step directory is named after
// at most kStepDirectoryNameLength characters of a revision, this name is
// longer.
inline constexpr const char* kIndexArrivalDir = "tmp/update-index-awaiting-verification";
// The scanner's database files, saved before a step merges into them.
inline constexpr const char* kDatabaseFiles[] = {"vulndata.idx", "vulndata.dat"};

// The programs an installation runs itself (the updater, its front end, the
// database merge tool): the installation's, never an update's.
inline constexpr const char* kInstallationPrograms[] = {"scanner-update", "scanner-update-view",
                                                        "add_db"};
// The names of an installation that belong to the installation itself and
// never to its data tree: a full image (a zip of the data tree at one
// revision) holds none of them. The state and revision files, the lock, the
// notes log, the programs, and the directories tmp/, backup/ and
// trusted-keys/ with everything beneath them. The path is relative to the
// installation; a log named "*.log" at its top is the installation's too.
bool is_installation_own_path(std::string_view path);

// The revision word a full image's backup record and progress.upd give to
// an installation that had no current.rev: a revision of an index is a
// word too, but "%" never starts one that make-update writes.
inline constexpr const char* kNoRevisionWord = "%no-current-revision";

// Revision names that name a directory are cut to this many characters.
inline constexpr std::size_t kStepDirectoryNameLength = 30;

// The directory name of a step's revision: its first 30 bytes, or fewer
// where the 30th byte would split a UTF-8 character (the cut then ends
// before that character).
std::string step_directory_name(const std::string& revision);

// "backup/<from cut to 30>": the backup of the step starting at `from`.
std::string step_backup_dir(const std::string& from);

// "tmp/<to cut to 30>": the scratch directory of the step reaching `to`.
std::string step_temporary_dir(const std::string& to);

// The archive of a step while it is fetched and installed, in the step's
// tmp/ directory: scratch that a run fetches anew, never continued from
// (a cut download is continued from its kept part, kept_part_path).
inline constexpr const char* kStepArchiveName = "update.zip";

// "tmp/<to cut to 30>/update.zip".
std::string step_archive_path(const std::string& to);

// Whether `name`, in a step's tmp/ directory, is something a run left
// there: a leftover (parse_leftover) or the step's archive.
bool is_step_scratch(std::string_view name);

// "<backup_dir>/%backup-record".
std::string backup_record_path(const std::string& backup_dir);

// The kinds of temporary name, by the spelling each has on disk.
enum class TemporaryKind {
  replacement,   // "<name>.tmpXXXXXX"
  partial_copy,  // "<name>%partXXXXXX"
  restore,       // "<name>%rollback", the same on every attempt
  kept_part,     // "<64 hex digits>%kept", the same for the same archive
};

// "tmp/<digest>%kept": where the part of the archive whose SHA-256 is
// `digest_hex` (64 lower-case hex digits) waits to be continued. Beside the
// step directories of tmp/ it cannot collide with one: a step directory's
// name has at most kStepDirectoryNameLength characters.
std::string kept_part_path(const std::string& digest_hex);

// A temporary name keeps at most this many characters of its target's
// name, so that it stays within the 255 bytes a name may have.
inline constexpr std::size_t kTemporaryStemLength = 200;

// The part of the name `name` that its temporary names start with.
std::string temporary_name_stem(const std::string& name);

// A fresh temporary name for a file that is to become `name` (a name within
// a directory, no "/"), in the directory of its target. The six characters
// of the first two kinds are random, so a caller creates it with O_EXCL and
// asks again when it is taken.
std::string temporary_name(const std::string& name, TemporaryKind kind);

// What a temporary name left behind belongs to.
struct Leftover {
  std::string stem;  // temporary_name_stem of the target's name
  TemporaryKind kind;
};

// Recognises a name that any version's temporary names can have (the bare
// "<name>%part" of old rollback markers included); nullopt for any other
// name. Whether a recognised file may go is the caller's to decide: it
// depends on the directory it lies in.
std::optional<Leftover> parse_leftover(std::string_view name);
