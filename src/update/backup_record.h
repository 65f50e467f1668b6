// The backup record of one step: a small text file, backup/<dir>/%backup-record,
// written once every file the step replaces and the database files it merges
// are saved in the step's backup directory. Its presence says that the
// backup of the step is complete; it names the step and lists the paths
// saved and the paths the step adds, so that the step can be undone.
//
//   scanner-update backup record 1
//   from <revision>
//   to <revision>
//   archive <archive file name>
//   saved <path>      (one per file copied into the backup directory)
//   added <path>      (one per listed file that did not exist before)
//   end
//
// Paths are relative to the installation. Bytes below 0x20 and "%" in a
// value are written as %XX (upper-case hex). A record without its "end"
// line, or with another first line, is not a complete record.
#pragma once

#include <string>
#include <vector>

// The record's file name inside the backup directory. Installed paths never
// hold "%", so it cannot be the name of a saved file.
constexpr const char* kBackupRecordName = "%backup-record";

struct BackupRecord {
  std::string from;
  std::string to;
  std::string archive;
  std::vector<std::string> saved;
  std::vector<std::string> added;
};

// The value with bytes below 0x20 and "%" written as %XX.
std::string encode_record_value(const std::string& value);

// The value with every %XX turned back into its byte; a "%" not followed
// by two hex digits stays as it is.
std::string decode_record_value(const std::string& text);

// The record's text.
std::string format_backup_record(const BackupRecord& record);

// 0 when `text` is a complete record (stored in `record`); -1 when it is
// cut short, has an unknown first line or an unknown or missing item.
int parse_backup_record(const std::string& text, BackupRecord& record);

// Reads the record file at `path`. 0, or -1 when it is missing, unreadable
// or not a complete record.
int read_backup_record(const std::string& path, BackupRecord& record);

// Writes the record to `path` crash-safe: a temporary file beside it,
// synced, renamed over it, and the directory synced. 0, or -1.
int write_backup_record(const std::string& path, const BackupRecord& record);
