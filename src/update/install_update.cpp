#include "update/install_update.h"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <memory>
#include <numeric>
#include <set>
#include <string_view>
#include <unordered_set>

#include "base/installation_layout.h"
#include "base/unique_fd.h"
#include "files/archive.h"
#include "files/archive_entry_check.h"
#include "files/backup_copy.h"
#include "files/file_helpers.h"
#include "report/failure_cause.h"
#include "report/report.h"
#include "update/archive_fetch.h"
#include "update/backup_record.h"
#include "update/merge.h"
#include "update/space_reclaim.h"
#include "update/step_back_out.h"

namespace {

// Removes the downloaded archive when the installation ends, however it ends.
class ArchiveRemoval {
 public:
  explicit ArchiveRemoval(std::string path) : path_(std::move(path)) {}
  ArchiveRemoval(const ArchiveRemoval&) = delete;
  ArchiveRemoval& operator=(const ArchiveRemoval&) = delete;
  ~ArchiveRemoval() { ::unlink(path_.c_str()); }

 private:
  std::string path_;
};

void announce_download(const std::string& file_name, int32_t size) {
  if (size > 0) {
    report(MSG_VERBOSE, "Getting update file %s (%d bytes)", file_name.c_str(), size);
  } else {
    report(MSG_VERBOSE, "Getting update file %s", file_name.c_str());
  }
}

void show_file_list(const std::string& file_name, const FileList& list) {
  report(MSG_FILE, "The following files were updated by %s", file_name.c_str());
  report(MSG_FILE, "%s", "");
  for (const std::string& name : list) report(MSG_FILE, "%s", name.c_str());
  report(MSG_FILE, "%s", "");
}

// Appends the notes to the notes log; a log that cannot be opened is passed
// over, as notes are only kept for the administrator's information.
void log_notes(const RevisionRecord& step, const std::string& notes) {
  UniqueFile log(std::fopen(kNotesLog, "ae"));
  if (!log) return;
  std::fprintf(log.get(), "---- Update %s (%s -> %s) ----\n", step.file_name->c_str(),
               step.revision->c_str(), step.next_revision->c_str());
  std::fprintf(log.get(), "%s\n\n", notes.c_str());
}

void show_notes(const RevisionRecord& step, const std::optional<std::string>& notes) {
  if (!notes) return;
  report(MSG_COMMENT, "%s", notes->c_str());
  report(MSG_COMMENT, "%s", "");
  log_notes(step, *notes);
}

// What the backup phase found, for the record it ends with.
enum class BackupOutcome { kDone, kFilesFailed, kDatabaseFailed };

bool lists(const std::vector<std::string>& paths, const std::string& path) {
  return std::ranges::find(paths, path) != paths.end();
}

void add_once(std::vector<std::string>& paths, const std::string& path) {
  if (!lists(paths, path)) paths.push_back(path);
}

bool is_absent(const std::string& path) {
  struct stat info;
  return ::lstat(path.c_str(), &info) != 0 && errno == ENOENT;
}

// An image's record says so, and whether there was a current.rev to go back
// to (a step always starts from one).
void mark_kind(BackupRecord& record, const RevisionRecord& step, bool full_image) {
  record.full_image = full_image;
  record.without_current_revision = full_image && *step.revision == kNoRevisionWord;
}

// What the record of a step says of each listed path, in the list's order.
enum class EntryRole : unsigned char { kNone, kSaved, kAdded };

// For each listed path, whether an earlier place in the list holds it too.
// Found by sorting the positions by their paths: 4 bytes an entry where a
// set of the paths would hold each again (a step may bring tens of
// thousands of files).
std::vector<bool> repeated_entries(const FileList& list) {
  std::vector<std::uint32_t> order(list.size());
  std::iota(order.begin(), order.end(), 0U);
  std::ranges::stable_sort(
      order, [&list](std::uint32_t a, std::uint32_t b) { return list.view(a) < list.view(b); });
  std::vector<bool> repeated(list.size());
  for (std::size_t at = 1; at < order.size(); ++at) {
    if (list.view(order[at]) == list.view(order[at - 1])) repeated[order[at]] = true;
  }
  return repeated;
}

// The record of a step as it is written: an earlier record's lists, then
// the roles of the listed paths, then the database files saved besides.
struct StepRecord {
  BackupRecord earlier;
  std::vector<EntryRole> roles;
  std::vector<std::string> databases;
  std::vector<SavedMode> modes;  // of the set-id files saved now
};

bool has_role(const FileList& list, const std::vector<EntryRole>& roles, const std::string& path,
              EntryRole role) {
  for (std::size_t at = 0; at < list.size(); ++at) {
    if (roles[at] == role && list.view(at) == path) return true;
  }
  return false;
}

// The record of the step with the paths it replaces and adds, as the
// installation shows them before the step. An earlier record of the same
// starting revision (an attempt of another archive that did not end) is kept
// in it: its added paths are not the installation's, whatever is there now.
StepRecord backup_record_of_step(const RevisionRecord& step, const FileList& list,
                                 const std::optional<BackupRecord>& earlier, bool full_image) {
  StepRecord record;
  if (earlier) record.earlier = *earlier;
  record.earlier.from = *step.revision;
  record.earlier.to = *step.next_revision;
  record.earlier.archive = *step.file_name;
  mark_kind(record.earlier, step, full_image);
  // The set views the earlier record's paths, which stay where they are.
  std::unordered_set<std::string_view> recorded(record.earlier.saved.begin(),
                                                record.earlier.saved.end());
  recorded.insert(record.earlier.added.begin(), record.earlier.added.end());
  const std::vector<bool> repeated = repeated_entries(list);
  record.roles.assign(list.size(), EntryRole::kNone);
  for (std::size_t at = 0; at < list.size(); ++at) {
    if (repeated[at] || recorded.count(list.view(at)) != 0) continue;
    if (is_file(list[at])) {
      record.roles[at] = EntryRole::kSaved;
    } else if (is_absent(list[at])) {
      record.roles[at] = EntryRole::kAdded;
    }
  }
  for (const char* database : kDatabaseFiles) {
    if (lists(record.earlier.added, database) ||
        has_role(list, record.roles, database, EntryRole::kAdded) || !is_file(database))
      continue;
    if (lists(record.earlier.saved, database) ||
        has_role(list, record.roles, database, EntryRole::kSaved))
      continue;
    add_once(record.databases, database);
  }
  return record;
}

// Writes the record line by line: it is never held whole.
int write_step_record(const std::string& backup_dir, const FileList& list,
                      const StepRecord& record) {
  BackupRecordWriter writer(backup_dir, record.earlier);
  for (const std::string& path : record.earlier.saved) writer.add("saved", path);
  for (std::size_t at = 0; at < list.size(); ++at) {
    if (record.roles[at] == EntryRole::kSaved) writer.add("saved", list[at]);
  }
  for (const std::string& path : record.databases) writer.add("saved", path);
  for (const std::string& path : record.earlier.added) writer.add("added", path);
  for (std::size_t at = 0; at < list.size(); ++at) {
    if (record.roles[at] == EntryRole::kAdded) writer.add("added", list[at]);
  }
  for (const SavedMode& mode : record.earlier.modes) writer.add_mode(mode);
  for (const SavedMode& mode : record.modes) writer.add_mode(mode);
  return writer.commit();
}

// Extraction replaces every file by rename and never writes an old one
// again, so its backup may be a link to it; an update program may write
// anything in place, so the backups of a step that carries one are files of
// their own.
BackupForm backup_form(const FileList& list, const std::string& next_revision) {
  return carries_update_program(list, next_revision) ? BackupForm::copy
                                                     : BackupForm::link_where_safe;
}

// The record of a repeated attempt of the step whose earlier attempt
// recorded `attempt`. What that attempt recorded stays: the installation may
// hold the step's own files by now. A path it could record neither as saved
// nor as added (a directory stood there, or a file where a directory
// belongs) failed its extraction, so the step has not written it: it is
// recorded as the installation shows it now. `found` gets those paths that
// are files now, to be saved. The order is that of an uninterrupted install.
BackupRecord completed_record(const RevisionRecord& step, const FileList& list,
                              const BackupRecord& attempt, FileList& found) {
  BackupRecord record;
  record.from = *step.revision;
  record.to = *step.next_revision;
  record.archive = *step.file_name;
  record.full_image = attempt.full_image;
  record.without_current_revision = attempt.without_current_revision;
  const std::unordered_set<std::string> saved(attempt.saved.begin(), attempt.saved.end());
  const std::unordered_set<std::string> added(attempt.added.begin(), attempt.added.end());
  std::unordered_set<std::string> recorded;
  for (const std::string& path : list) {
    if (!recorded.insert(path).second) continue;
    if (saved.count(path) != 0) {
      record.saved.push_back(path);
    } else if (added.count(path) != 0) {
      record.added.push_back(path);
    } else if (is_file(path)) {
      record.saved.push_back(path);
      found.push_back(path);
    } else if (is_absent(path)) {
      record.added.push_back(path);
    }
  }
  // The database files as the attempt found them, then whatever else it
  // recorded (an archive of the same name may have changed meanwhile).
  for (const char* database : kDatabaseFiles) {
    if (saved.count(database) != 0 && recorded.insert(database).second) {
      record.saved.push_back(database);
    }
  }
  for (const std::string& path : attempt.saved) {
    if (recorded.insert(path).second) record.saved.push_back(path);
  }
  for (const std::string& path : attempt.added) {
    if (recorded.insert(path).second) record.added.push_back(path);
  }
  record.modes = attempt.modes;
  return record;
}

// Writes the record of the step's backup, which is complete now, with
// `write`.
template <typename Write>
BackupOutcome record_backup(const std::string& backup_dir, Write write) {
  if (make_dirs(backup_dir, 0) != 0 || write() != 0) {
    note_path_failure(backup_record_path(backup_dir));
    return BackupOutcome::kFilesFailed;
  }
  return BackupOutcome::kDone;
}

// A repeated attempt of the step whose backup an earlier attempt recorded
// complete: the backup directory is left alone, but for the paths that
// attempt could not record. The files among them are saved first, then the
// record takes them in, so that its presence still means a complete backup.
BackupOutcome complete_backup(const RevisionRecord& step, const FileList& list,
                              const std::string& backup_dir, const BackupRecord& attempt) {
  FileList found;
  BackupRecord record = completed_record(step, list, attempt, found);
  // Nothing recorded anew: the attempt's record stays as it is.
  if (record.saved.size() + record.added.size() == attempt.saved.size() + attempt.added.size()) {
    report(MSG_VERBOSE, "Backup in %s is complete already", backup_dir.c_str());
    return BackupOutcome::kDone;
  }
  if (backup_files(found, ".", backup_dir, backup_form(list, *step.next_revision), &record.modes) ==
      -1)
    return BackupOutcome::kFilesFailed;
  return record_backup(backup_dir, [&] { return write_backup_record(backup_dir, record); });
}

// Saves what the step replaces, then the database files, and records that
// the backup is complete. A step whose backup is recorded complete already
// (an earlier attempt got that far) keeps it (complete_backup).
BackupOutcome back_up_step(const RevisionRecord& step, const FileList& list,
                           const std::string& backup_dir, bool full_image) {
  // Saved files are the installation's old programs: no one else's to read
  // or run, whatever mode an older version gave backup/.
  if (make_private_directory(kBackupDir) != 0) return BackupOutcome::kFilesFailed;
  // The records of earlier steps undo into the tree the image replaces.
  if (full_image && set_aside_earlier_backups(backup_dir) != 0) {
    note_path_failure(kBackupDir);
    return BackupOutcome::kFilesFailed;
  }
  remove_partial_copies(backup_dir);
  BackupRecord existing;
  std::optional<BackupRecord> earlier;
  if (read_backup_record(backup_dir, existing) == 1 && existing.from == *step.revision) {
    if (existing.to == *step.next_revision && existing.archive == *step.file_name) {
      return complete_backup(step, list, backup_dir, existing);
    }
    earlier = existing;
  }
  StepRecord record = backup_record_of_step(step, list, earlier, full_image);
  // Without an earlier record every listed path is saved: no copy of the list.
  FileList replaced;
  if (earlier) {
    for (const std::string& path : list) {
      if (!lists(earlier->added, path)) replaced.push_back(path);
    }
  }
  const FileList& to_save = earlier ? replaced : list;
  if (backup_files(to_save, ".", backup_dir, backup_form(list, *step.next_revision),
                   &record.modes) == -1)
    return BackupOutcome::kFilesFailed;
  if (save_database(backup_dir) == -1) return BackupOutcome::kDatabaseFailed;
  return record_backup(backup_dir, [&] { return write_step_record(backup_dir, list, record); });
}

// Reports a failure of the install: the message, then its cause.
void report_failure(const char* message) {
  report(MSG_ERROR, "%s", message);
  report_failure_cause();
}

// Reports the failure of a step whose extraction had begun, once the step
// is backed out: the message, its cause, then whether the tree is the
// starting revision's again.
void back_out_and_report_failure(const RevisionRecord& step, const char* message) {
  const std::string cause = failure_cause();
  clear_failure_cause();
  const bool backed_out = back_out_step(step);
  const std::string back_out_cause = failure_cause();
  clear_failure_cause();
  if (!cause.empty()) note_failure_cause("%s", cause.c_str());
  report_failure(message);
  if (backed_out) {
    report(MSG_VERBOSE, "The step %s -> %s was backed out: the installed files are those of %s",
           step.revision->c_str(), step.next_revision->c_str(), step.revision->c_str());
  } else {
    report(MSG_VERBOSE, "The step %s -> %s could not be backed out: %s", step.revision->c_str(),
           step.next_revision->c_str(), back_out_cause.c_str());
  }
}

// A decompression bomb or a full disk fails the step before anything is
// written, rather than half-way through the extraction. False after an
// error report.
bool enough_space_for(const std::string& file_name, const std::string& archive) {
  std::optional<unsigned long long> needed = archive_uncompressed_size(archive);
  if (!needed) return true;
  std::optional<unsigned long long> available = make_room(*needed);
  if (!available || *needed <= *available) return true;
  report(MSG_ERROR, "Not enough free space to extract %s: %llu bytes needed, %llu bytes free",
         file_name.c_str(), *needed, *available);
  return false;
}

// The steps after the archive has arrived; `archive` is removed by the
// caller whatever happens here.
int install_archive(const RevisionRecord& step, const std::string& archive,
                    const std::string& backup_dir, bool full_image) {
  const std::string& file_name = *step.file_name;
  const std::string& next_revision = *step.next_revision;

  std::optional<std::string> notes;
  clear_failure_cause();
  std::optional<FileList> list = list_archive(archive, &notes);
  if (!list) {
    note_failure_cause("%s: not a readable zip archive with entries", archive.c_str());
    report_failure("Couldn't read archive file");
    return -1;
  }
  if (std::ranges::find(*list, kPlatformTag) == list->end()) {
    report(MSG_ERROR, "Update file is not for %s", kPlatformTag);
    report(MSG_VERBOSE, "%s: no entry is named \"%s\"", archive.c_str(), kPlatformTag);
    return -1;
  }
  // The archive is not authenticated: nothing it names may lead out of the
  // installation.
  // Nor through a symbolic link that someone able to write a directory of
  // the installation has put there.
  std::optional<std::string> unsafe = find_unsafe_path(*list);
  if (!unsafe) unsafe = find_escaping_path(*list, ".");
  if (unsafe) {
    report(MSG_ERROR, "Update file holds an unsafe path: %s", unsafe->c_str());
    return -1;
  }

  // Every entry must be one the extraction decodes and checks, before
  // anything is backed up or replaced.
  clear_failure_cause();
  if (check_entry_headers(archive) != 0) {
    report_failure("Couldn't read archive file");
    return -1;
  }

  if (!enough_space_for(file_name, archive)) return -1;

  show_file_list(file_name, *list);
  show_notes(step, notes);

  report(MSG_VERBOSE, "Backing up replaced files");
  clear_failure_cause();
  switch (back_up_step(step, *list, backup_dir, full_image)) {
    case BackupOutcome::kFilesFailed:
      report_failure("Couldn't backup old files");
      return -1;
    case BackupOutcome::kDatabaseFailed:
      // The database is saved with the other files, before anything is
      // replaced, so that the backup is whole before the installation changes.
      report_failure("Couldn't update the scanner database");
      return -1;
    case BackupOutcome::kDone:
      break;
  }
  report(MSG_VERBOSE, "Extracting new files");
  clear_failure_cause();
  // An earlier attempt killed while extracting leaves its temporary files.
  remove_extraction_leftovers(*list, ".");
  if (extract_archive(archive, ".") == -1) {
    back_out_and_report_failure(step, "Couldn't extract new files");
    return -1;
  }
  report(MSG_VERBOSE, "Updating the database");
  clear_failure_cause();
  if (merge_database_files(*list) == -1) {
    back_out_and_report_failure(step, "Couldn't update the scanner database");
    return -1;
  }
  report(MSG_VERBOSE, "Running update program for %s", next_revision.c_str());
  clear_failure_cause();
  if (run_update_program(*list, next_revision) == -1) {
    report(MSG_ERROR, "Error running the update program for %s", next_revision.c_str());
    report_failure_cause();
    return -1;
  }
  return 0;
}

// A step or, with `full_image`, an image.
int install_archive_of(RepositorySource& source, const RevisionRecord& step, bool signed_index,
                       bool full_image) {
  if (!step.revision || !step.next_revision || !step.file_name) {
    report(MSG_ERROR, "Could not find next revision");
    return -1;
  }
  const std::string& file_name = *step.file_name;
  const std::string backup_dir = step_backup_dir(*step.revision);
  const std::string temporary_dir = step_temporary_dir(*step.next_revision);
  const std::string archive = step_archive_path(*step.next_revision);

  clear_failure_cause();
  if (make_dirs(temporary_dir, 0) != 0) {
    note_path_failure(temporary_dir);
    report(MSG_ERROR, "Couldn't create temporary directory (%s)", temporary_dir.c_str());
    report_failure_cause();
    return -1;
  }
  announce_download(file_name, step.size);
  clear_failure_cause();
  ArchiveFetch fetch(step, signed_index);
  long long received = fetch.fetch(source, archive);
  if (received == -1) return -1;
  if (step.size != 0 && received != step.size) {
    report(MSG_STATUS, "Warning: got %lld bytes, expected %d", received, step.size);
  }
  ArchiveRemoval removal(archive);
  if (fetch.verify() != 0) return -1;
  return install_archive(step, archive, backup_dir, full_image);
}

}  // namespace

int install_update(RepositorySource& source, const RevisionRecord& step, bool signed_index) {
  return install_archive_of(source, step, signed_index, false);
}

int install_full_image(RepositorySource& source, const RevisionRecord& image, bool signed_index) {
  return install_archive_of(source, image, signed_index, true);
}
