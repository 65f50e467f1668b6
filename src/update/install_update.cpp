#include "update/install_update.h"

#include <sys/statvfs.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <memory>

#include "files/archive.h"
#include "files/file_helpers.h"
#include "report/report.h"
#include "update/archive_fetch.h"
#include "update/merge.h"

namespace {

// Revision names that name a directory are cut to this many characters.
constexpr std::size_t kDirectoryNameLength = 30;
constexpr const char* kPlatformTag = "linux";
constexpr const char* kNotesLog = "UpdateNotes";

std::string directory_name(const std::string& revision) {
  return revision.substr(0, kDirectoryNameLength);
}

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

struct FileCloser {
  void operator()(FILE* file) const { std::fclose(file); }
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
  std::unique_ptr<FILE, FileCloser> log(std::fopen(kNotesLog, "ae"));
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

// A decompression bomb or a full disk fails the step before anything is
// written, rather than half-way through the extraction. False after an
// error report.
bool enough_space_for(const std::string& file_name, const std::string& archive) {
  std::optional<unsigned long long> needed = archive_uncompressed_size(archive);
  struct statvfs disk;
  if (!needed || ::statvfs(".", &disk) != 0) return true;
  unsigned long long available = static_cast<unsigned long long>(disk.f_bavail) *
                                 static_cast<unsigned long long>(disk.f_frsize);
  if (*needed <= available) return true;
  report(MSG_ERROR, "Not enough free space to extract %s: %llu bytes needed, %llu bytes free",
         file_name.c_str(), *needed, available);
  return false;
}

// The steps after the archive has arrived; `archive` is removed by the
// caller whatever happens here.
int install_archive(const RevisionRecord& step, const std::string& archive,
                    const std::string& backup_dir) {
  const std::string& file_name = *step.file_name;
  const std::string& next_revision = *step.next_revision;

  std::optional<std::string> notes;
  std::optional<FileList> list = list_archive(archive, &notes);
  if (!list) {
    report(MSG_ERROR, "Couldn't read archive file");
    return -1;
  }
  if (std::ranges::find(*list, kPlatformTag) == list->end()) {
    report(MSG_ERROR, "Update file is not for %s", kPlatformTag);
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

  if (!enough_space_for(file_name, archive)) return -1;

  show_file_list(file_name, *list);
  show_notes(step, notes);

  report(MSG_VERBOSE, "Backing up replaced files");
  if (backup_files(*list, ".", backup_dir) == -1) {
    report(MSG_ERROR, "Couldn't backup old files");
    return -1;
  }
  report(MSG_VERBOSE, "Extracting new files");
  if (extract_archive(archive, ".") == -1) {
    report(MSG_ERROR, "Couldn't extract new files");
    return -1;
  }
  report(MSG_VERBOSE, "Updating the database");
  if (merge_database(*list, backup_dir) == -1) {
    report(MSG_ERROR, "Couldn't update the scanner database");
    return -1;
  }
  report(MSG_VERBOSE, "Running update program for %s", next_revision.c_str());
  if (run_update_program(*list, next_revision) == -1) {
    report(MSG_ERROR, "Error running the update program for %s", next_revision.c_str());
    return -1;
  }
  return 0;
}

}  // namespace

int install_update(RepositorySource& source, const RevisionRecord& step, bool signed_index) {
  if (!step.revision || !step.next_revision || !step.file_name) {
    report(MSG_ERROR, "Could not find next revision");
    return -1;
  }
  const std::string& file_name = *step.file_name;
  const std::string backup_dir = "backup/" + directory_name(*step.revision);
  const std::string temporary_dir = "tmp/" + directory_name(*step.next_revision);
  const std::string archive = temporary_dir + "/update.zip";

  if (make_dirs(temporary_dir, 0) != 0) {
    report(MSG_ERROR, "Couldn't create temporary directory (%s)", temporary_dir.c_str());
    return -1;
  }
  announce_download(file_name, step.size);
  ArchiveFetch fetch(step, signed_index);
  long long received = fetch.fetch(source, archive);
  if (received == -1) return -1;
  if (step.size != 0 && received != step.size) {
    report(MSG_STATUS, "Warning: got %lld bytes, expected %d", received, step.size);
  }
  ArchiveRemoval removal(archive);
  if (fetch.verify() != 0) return -1;
  return install_archive(step, archive, backup_dir);
}
