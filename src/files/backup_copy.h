// The backup of installed files before a step replaces them. A file that
// the step puts in place by rename is never written again by the updater
// once its new version is there, so its backup may be the file itself: a
// hard link to it in the step's backup directory, made before the rename.
// Where no link can be made (another file system, a link refused), and for
// the files written in place (the database that add_db merges into, the
// notes log, everything of a step that runs an update program), the backup
// is a file of its own: a reflink (FICLONE) where the file system shares
// blocks, else a copy. A copy or reflink is made with its owner, group and
// mode under a temporary name ("<name>%partXXXXXX") that it leaves only
// once it is whole on disk, so a copy that has its own name is complete
// even after a power cut, and a backup that is there already is never made
// again. Links and copies alike are on disk (their file systems synced)
// before backup_files returns. The temporary files of copies cut short are
// found and removed by remove_partial_copies. Failures note their cause
// (report/failure_cause.h) and come back as -1.
#pragma once

#include <string>
#include <vector>

#include "files/archive.h"

// A backup never carries a set-uid or set-gid bit on disk: a replaced
// set-id program must not stay runnable with its privileges from backup/
// (a security fix to it would be defeated until the backup is pruned). Such
// a file is saved by copy (never linked, since the old inode would keep its
// bits in backup/ once the step has replaced the installed name), the copy
// gets the mode without those bits, and the caller is told the whole mode
// so that its record can keep it for a rollback. The backup directory
// itself is for the installation's owner only (make_private_directory).

// The whole mode (07777) of a saved file whose backup does not carry it.
struct SavedMode {
  std::string path;
  unsigned mode = 0;
};

// Creates the directory `path` with mode 0700 when missing, and takes the
// group's and others' permissions away from one that is there; a symbolic
// link is refused. 0, or -1 with the cause noted.
int make_private_directory(const std::string& path);

// How the backups of a call may hold the saved bytes.
enum class BackupForm {
  // A file of its own for every file (reflink or copy).
  copy,
  // A hard link to the installed file, except for the files written in
  // place (see is_written_in_place), which are copied. Only for files that
  // are then replaced by rename and written by nothing else.
  link_where_safe,
};

// True for the installed paths that the updater or its tools change in
// place rather than by rename: the database files and the notes log.
bool is_written_in_place(const std::string& path);

// Saves into `backup_dir` every listed file that exists in `installed_dir`
// as a regular file and has no backup there yet, in the form `form`; a
// backup keeps the owner, group and permission bits of the file it saves,
// but for the set-uid and set-gid bits, which a saved file's entry in
// `set_id_modes` (when given) keeps instead. Installed files are read
// beneath `installed_dir`: one reached through a symbolic link that leads
// out of it fails the backup. 0, or -1 (backups made so far stay; the cause
// is noted).
int backup_files(const FileList& list, const std::string& installed_dir,
                 const std::string& backup_dir, BackupForm form = BackupForm::copy,
                 std::vector<SavedMode>* set_id_modes = nullptr);

// Copies the regular file `path` into `backup_dir` under its base name,
// unless a copy is there already (made as backup_files makes its copies); a
// relative `path` is read beneath the working directory. 0, or -1.
int backup_file(const std::string& path, const std::string& backup_dir);

// Removes the temporary files of copies that were cut short (by a kill or a
// full disk) anywhere below `backup_dir`, and nothing else. 0, or -1 when
// one could not go.
int remove_partial_copies(const std::string& backup_dir);
