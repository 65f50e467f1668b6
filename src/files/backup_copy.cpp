#include "files/backup_copy.h"

#include <fcntl.h>
#include <linux/fs.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <filesystem>
#include <iterator>
#include <set>
#include <string_view>
#include <vector>

#include "base/file_io.h"
#include "base/installation_layout.h"
#include "base/unique_fd.h"
#include "files/beneath.h"
#include "files/file_helpers.h"
#include "report/failure_cause.h"

namespace {

// Whole copies wait under their temporary names until the file systems they
// are on have been synced, and only then get their own names: a copy that
// has its name is whole on disk even after a power cut, and the disk writes
// the copies of a batch together instead of one wait per copy. A batch is
// bounded, so memory stays flat however many files a step replaces. Links
// get their names at once (they name a whole file); the batch's sync makes
// their names durable, before the step goes on to replace what they save.
class CopyBatch {
 public:
  explicit CopyBatch(std::set<std::string>& touched) : touched_(touched) {}

  // Creates the directory that is to hold `target` and notes its file
  // system; copies come in the order of their directories, so the last one
  // is remembered. 0, or -1 (the cause noted).
  int prepare_directory(const std::string& target) {
    std::string directory = parent_directory(target);
    if (directory == last_directory_) return 0;
    if (make_dirs(target, 1) != 0 || disks_.note(directory) != 0) {
      last_directory_.clear();
      note_path_failure(directory);
      return -1;
    }
    last_directory_ = directory;
    return 0;
  }

  // Takes the whole copy `partial` that is to be named `target`, in a
  // directory prepared before. 0, or -1 when a full batch could not be
  // finished.
  int add(PartialFile partial, const std::string& target) {
    waiting_.push_back({std::move(partial), target});
    return waiting_.size() < kMostWaiting ? 0 : finish();
  }

  // Notes the link `target` made in a directory prepared before.
  void add_link(const std::string& target) {
    linked_ = true;
    touched_.insert(parent_directory(target));
  }

  // Syncs the waiting copies and the links made, and renames each copy into
  // place. 0, or -1 (the copies not yet renamed are removed).
  int finish() {
    bool unsynced = !waiting_.empty() || linked_;
    linked_ = false;
    // The sync forgets the file systems noted: the next directory is noted
    // again, even when it is the last one.
    last_directory_.clear();
    if (unsynced && disks_.sync() != 0) {
      note_path_failure(waiting_.empty() ? "backup" : waiting_.front().target);
      waiting_.clear();
      return -1;
    }
    for (Waiting& copy : waiting_) {
      if (::rename(copy.partial.path().c_str(), copy.target.c_str()) != 0) {
        note_path_failure(copy.target);
        waiting_.clear();
        return -1;
      }
      copy.partial.keep();
      touched_.insert(parent_directory(copy.target));
    }
    waiting_.clear();
    return 0;
  }

 private:
  static constexpr std::size_t kMostWaiting = 2048;
  struct Waiting {
    PartialFile partial;
    std::string target;
  };
  std::vector<Waiting> waiting_;
  FileSystemSync disks_;
  std::string last_directory_;
  bool linked_ = false;
  std::set<std::string>& touched_;
};

// Makes the open file `source` also `to`: a hard link to the very file that
// was opened (and checked) beneath the installation. 0, or -1 when no link
// could be made (another file system, too many links, a refusal).
int link_open_file(int source, const std::string& to) {
  if (::linkat(source, "", AT_FDCWD, to.c_str(), AT_EMPTY_PATH) == 0) return 0;
  // Linking a descriptor needs CAP_DAC_READ_SEARCH; without it the file is
  // reached through its name in /proc, which is the same file.
  std::string own = "/proc/self/fd/" + std::to_string(source);
  return ::linkat(AT_FDCWD, own.c_str(), AT_FDCWD, to.c_str(), AT_SYMLINK_FOLLOW);
}

constexpr mode_t kSetIdBits = S_ISUID | S_ISGID;

// Fills `copy` with the bytes of `source` (`size` bytes from its start):
// by sharing the blocks (a reflink) where the file system can, which leaves
// `copy` a file of its own all the same, else by copying them. Bytes
// copied, or -1.
long long fill_copy(int source, int copy, long long size) {
  if (size > 0 && ::ioctl(copy, FICLONE, source) == 0) return size;
  return copy_fd(source, copy, -1, 0);
}

// Copies the open regular file `source` (named `from`, of status `info`)
// for `to` (parents created) with the owner, group and mode of the original.
// The copy is made under a temporary name, readable by its owner only until
// it is whole, and handed to `batch`, which gives it its name once it is on
// disk: `to` either does not exist or is a complete copy.
int save_copy(int source, const struct stat& info, const std::string& from, const std::string& to,
              CopyBatch& batch) {
  if (batch.prepare_directory(to) != 0) return -1;
  std::string temporary;
  UniqueFd copy(create_temporary_file(to, TemporaryKind::partial_copy, temporary));
  if (!copy) {
    note_path_failure(to);
    return -1;
  }
  PartialFile partial(temporary);
  errno = 0;
  long long copied = fill_copy(source, copy.get(), static_cast<long long>(info.st_size));
  if (copied != static_cast<long long>(info.st_size)) {
    if (copied >= 0) {
      note_failure_cause("%s: copied %lld of %lld bytes of %s", to.c_str(), copied,
                         static_cast<long long>(info.st_size), from.c_str());
    }
    note_path_failure(to);
    return -1;
  }
  // The copy keeps the original's owner and group where the run may give
  // them (a run that is not root keeps its own), and then its whole mode,
  // so that putting it back restores the file as it was.
  if (::fchown(copy.get(), info.st_uid, info.st_gid) != 0 && errno != EPERM) {
    note_path_failure(to);
    return -1;
  }
  if (::fchmod(copy.get(), info.st_mode & 07777 & ~kSetIdBits) != 0) {
    note_path_failure(to);
    return -1;
  }
  start_write_back(copy.get(), copied);
  if (::close(copy.release()) != 0) {
    note_path_failure(to);
    return -1;
  }
  return batch.add(std::move(partial), to);
}

// The directory that `path` is read beneath: `root` when relative, "/"
// when absolute.
int open_source_root(const std::string& root, const std::string& path) {
  return ::open(path.starts_with('/') ? "/" : root.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
}

// Saves the open file `source` (of status `info`) as the link `to` when
// `form` allows it for `name`. A set-id file is copied: the link would keep
// the old program's bits alive in backup/. 0 when linked, 1 when the caller
// is to copy it, -1 on failure.
int save_link(int source, const struct stat& info, const std::string& name, const std::string& to,
              BackupForm form, CopyBatch& batch) {
  if (form != BackupForm::link_where_safe || is_written_in_place(name) ||
      (info.st_mode & kSetIdBits) != 0)
    return 1;
  if (batch.prepare_directory(to) != 0) return -1;
  if (link_open_file(source, to) != 0) return 1;
  batch.add_link(to);
  return 0;
}

// Saves `name`, read beneath the directory `root`, as `backup` through
// `batch` in the form `form` unless a backup is there already. Only a
// regular file is saved; one reached through a symbolic link that leads out
// of `root` fails the backup.
int save_once(int root, const std::string& name, const std::string& backup, BackupForm form,
              CopyBatch& batch, std::vector<SavedMode>* set_id_modes) {
  struct stat info;
  UniqueFd source(open_regular_beneath(root, name.starts_with('/') ? name.substr(1) : name, &info,
                                       RegularUse::link));
  if (!source) {
    bool not_there = errno == ENOENT || errno == ENOTDIR || errno == EINVAL;
    if (!not_there) note_path_failure(name);
    return not_there ? 0 : -1;
  }
  if (is_file(backup)) return 0;
  if ((info.st_mode & kSetIdBits) != 0 && set_id_modes != nullptr)
    set_id_modes->push_back({name, static_cast<unsigned>(info.st_mode & 07777)});
  int linked = save_link(source.get(), info, name, backup, form, batch);
  if (linked != 1) return linked;
  if (make_blocking(source.get()) != 0) {
    note_path_failure(name);
    return -1;
  }
  return save_copy(source.get(), info, name, backup, batch);
}

// Makes the new names in the directories durable.
int sync_directories(const std::set<std::string>& directories) {
  for (const std::string& directory : directories) {
    if (sync_directory(directory) != 0) {
      note_path_failure(directory);
      return -1;
    }
  }
  return 0;
}

}  // namespace

bool is_written_in_place(const std::string& path) {
  std::string_view name = path;
  while (name.starts_with("./")) name.remove_prefix(2);
  if (name == kNotesLog) return true;
  return std::ranges::find(kDatabaseFiles, name) != std::end(kDatabaseFiles);
}

int make_private_directory(const std::string& path) {
  if (::mkdir(path.c_str(), 0700) != 0 && errno != EEXIST) {
    note_path_failure(path);
    return -1;
  }
  UniqueFd directory(::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  struct stat info;
  if (!directory || ::fstat(directory.get(), &info) != 0) {
    note_path_failure(path);
    return -1;
  }
  if ((info.st_mode & 077) != 0 && ::fchmod(directory.get(), info.st_mode & 07700) != 0) {
    note_path_failure(path);
    return -1;
  }
  return 0;
}

int backup_files(const FileList& list, const std::string& installed_dir,
                 const std::string& backup_dir, BackupForm form,
                 std::vector<SavedMode>* set_id_modes) {
  std::size_t longer = std::max(installed_dir.size(), backup_dir.size());
  std::set<std::string> touched;
  CopyBatch batch(touched);
  UniqueFd root(::open(installed_dir.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
  if (!root) {
    note_path_failure(installed_dir);
    return -1;
  }
  for (const std::string& name : list) {
    if (!fits_entry_path(name.size(), longer) || !is_safe_entry_path(name)) {
      note_failure_cause("%s: path too long or leading out of the installation", name.c_str());
      return -1;
    }
    if (save_once(root.get(), name, backup_dir + "/" + name, form, batch, set_id_modes) != 0)
      return -1;
  }
  if (batch.finish() != 0) return -1;
  return sync_directories(touched);
}

int backup_file(const std::string& path, const std::string& backup_dir) {
  std::size_t slash = path.rfind('/');
  std::string base = slash == std::string::npos ? path : path.substr(slash + 1);
  if (!fits_entry_path(base.size(), backup_dir.size())) {
    note_failure_cause("%s/%s: path too long", backup_dir.c_str(), base.c_str());
    return -1;
  }
  std::set<std::string> touched;
  CopyBatch batch(touched);
  UniqueFd root(open_source_root(".", path));
  if (!root) {
    note_path_failure(path);
    return -1;
  }
  if (save_once(root.get(), path, backup_dir + "/" + base, BackupForm::copy, batch, nullptr) != 0 ||
      batch.finish() != 0)
    return -1;
  return sync_directories(touched);
}

int remove_partial_copies(const std::string& backup_dir) {
  namespace fs = std::filesystem;
  std::error_code error;
  std::vector<fs::path> partial;
  for (fs::recursive_directory_iterator entry(backup_dir, error), end; !error && entry != end;
       entry.increment(error)) {
    std::optional<Leftover> leftover = parse_leftover(entry->path().filename().string());
    // Only the kind made here: a saved copy may have any installed name.
    if (leftover && leftover->kind == TemporaryKind::partial_copy && entry->is_regular_file(error))
      partial.push_back(entry->path());
  }
  if (error && error != std::errc::no_such_file_or_directory) return -1;
  int result = 0;
  for (const fs::path& path : partial) {
    if (::unlink(path.c_str()) != 0 && errno != ENOENT) result = -1;
  }
  return result;
}
