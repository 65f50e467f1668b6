// The backup record of one step: the file "%backup-record" in the step's
// backup directory ("backup/<revision cut to 30>"), written at the end of
// the step's backup phase, once every file the step replaces and the
// database files have been saved beside it. Its presence means that the
// backup of the step is complete, so a repeated attempt of the step leaves
// what it holds alone (it only adds the paths an earlier attempt could not
// record, such as one where a directory stood); its lists tell how to undo
// the step by hand: put back the saved files, delete the added ones. Installed paths never
// hold "%", so the record's name cannot collide with a saved file.
//
// Text, one item per line, each ending in "\n":
//   scanner-update backup record 1
//   from <revision>
//   to <revision>
//   archive <archive file name>
//   kind full-image  only when the archive was a full image of the data tree
//   current-revision none
//                    only when the installation had no current.rev before
//                    (its "from" is then kNoRevisionWord): undoing the image
//                    removes current.rev
//   saved <path>     one per file saved in the backup directory
//   added <path>     one per listed path that did not exist before the step
//   mode <octal> <path>  the whole mode of a saved set-uid or set-gid file,
//                    whose saved copy lacks those bits
//   end
// A path holding "%" or a byte below 0x20 carries it as "%XX" (upper-case
// hex). A record without its "end" line, or with another first line, is not
// complete.
#pragma once

#include <optional>
#include <string>
#include <vector>

// The record's name and backup_record_path.
#include "base/installation_layout.h"
// FileReplacement, which writes a record in pieces.
#include "base/file_io.h"
// SavedMode, the mode that a saved copy does not carry.
#include "files/backup_copy.h"

struct BackupRecord {
  std::string from;
  std::string to;
  std::string archive;
  // Two items that records of steps leave out, so that they read as before:
  // the archive was a full image, and the installation had no current.rev.
  bool full_image = false;
  bool without_current_revision = false;
  std::vector<std::string> saved;
  std::vector<std::string> added;
  std::vector<SavedMode> modes;
};

// The whole mode that `record` keeps for the saved path `path` (one whose
// copy lacks its set-id bits), or nullopt when the copy's own mode is it.
std::optional<unsigned> recorded_mode(const BackupRecord& record, const std::string& path);

// A complete record and the backup directory that holds it, relative to the
// installation.
struct StepBackup {
  std::string dir;
  BackupRecord record;
};

// Which backup leads to revision `revision` in the installation at
// `installation`: every complete record whose step leads there, read from a
// backup directory that is really one (no symbolic link, nor backup/ itself)
// and is its step's own (step_backup_dir of its starting revision), in the
// order of the directory names. The step can be rolled back only when
// exactly one is found.
std::vector<StepBackup> find_records_leading_to(const std::string& installation,
                                                const std::string& revision);

// The record's text.
std::string format_backup_record(const BackupRecord& record);

// The record held in `text`, or nullopt when it is not a complete record.
std::optional<BackupRecord> parse_backup_record(const std::string& text);

// A full image replaces the tree that the backups of earlier steps undo
// into. While it is installed they wait inside its backup directory
// ("<backup_dir>/%earlier/<name>", kEarlierBackupsName), so that the steps
// walked after it are backed up afresh and a rollback meets one record for
// a revision; undoing the image (a rollback, a back-out) puts them back,
// and a revision before the image can be rolled back to as before. Both
// moves are renames that a rerun after a kill finishes.
//
// Moves every entry of backup/ but `backup_dir` ("backup/<name>") into its
// earlier backups. 0, or -1 with errno set.
int set_aside_earlier_backups(const std::string& backup_dir);

// Moves the earlier backups of `backup_dir` back into backup/ (none: 0).
// 0, or -1 with errno set: EEXIST where backup/ holds one of that name
// again, which stays where it is.
int restore_earlier_backups(const std::string& backup_dir);

// Reads the record of `backup_dir`. 1: a complete record (in `record`);
// 0: there is none; -1: it cannot be read or is not complete.
int read_backup_record(const std::string& backup_dir, BackupRecord& record);

// Writes the record of `backup_dir` crash-safe (temporary file, synced,
// renamed into place, directory synced). 0, or -1 with errno set.
int write_backup_record(const std::string& backup_dir, const BackupRecord& record);

// The record of `backup_dir` written a line at a time, for a step of tens
// of thousands of files whose record is never held whole: the same text
// and the same crash safety as write_backup_record. The record's heading
// (first line, from, to, archive) comes from `heading`, whose lists are not
// read; then the caller adds the saved lines, then the added ones.
class BackupRecordWriter {
 public:
  BackupRecordWriter(const std::string& backup_dir, const BackupRecord& heading);
  // `key` is "saved" or "added".
  void add(const char* key, const std::string& path);
  // A mode line, after the saved and added lines.
  void add_mode(const SavedMode& mode);
  // Ends the record and puts it in place. 0, or -1 with errno set (the
  // temporary file removed, an earlier record left as it was).
  int commit();

 private:
  int flush();

  FileReplacement file_;
  std::string buffer_;
  bool failed_ = false;
};

// "%" and bytes below 0x20 as "%XX", everything else as is.
std::string encode_record_path(const std::string& path);

// The reverse of encode_record_path; nullopt for a malformed "%" sequence.
std::optional<std::string> decode_record_path(const std::string& text);
