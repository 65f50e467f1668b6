#include "update/step_undo.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <optional>

#include "base/file_io.h"
#include "base/installation_layout.h"
#include "base/unique_fd.h"
#include "files/archive.h"
#include "files/beneath.h"
#include "files/file_helpers.h"

namespace {

bool lists(const std::vector<std::string>& paths, const std::string& path) {
  return std::ranges::find(paths, path) != paths.end();
}

void sync_directory_fd(int directory) {
  UniqueFd opened(::openat(directory, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (opened) ::fsync(opened.get());
}

}  // namespace

// Why the plan cannot be carried out, or nullopt: a saved copy missing, or
// a path that leads out of the installation.
std::optional<std::string> plan_fault(int installation, const RollbackPlan& plan) {
  if (std::optional<std::string> unsafe = unsafe_plan_path(plan)) {
    return "The backup record names a path outside the installation: " + *unsafe;
  }
  for (const std::string& path : plan.restore) {
    UniqueFd saved(open_regular_beneath(installation, plan.backup_dir + "/" + path));
    if (!saved) {
      if (errno == EXDEV) return "The saved copy of " + path + " leads out of the installation";
      return "The saved copy of " + path + " is missing from " + plan.backup_dir;
    }
  }
  for (const auto* paths : {&plan.restore, &plan.remove}) {
    for (const std::string& path : *paths) {
      if (leads_out_beneath(installation, path)) {
        return "The path " + path + " would leave the installation";
      }
    }
  }
  return std::nullopt;
}

int restore_saved_copy(int installation, const std::string& saved_path, const std::string& path,
                       std::optional<unsigned> whole_mode) {
  UniqueFd saved(open_regular_beneath(installation, saved_path));
  struct stat info;
  if (!saved || ::fstat(saved.get(), &info) != 0) return -1;
  ReplacementFile copy(installation, path, TemporaryKind::restore);
  if (!copy.valid()) return -1;
  // Owner first: changing it clears set-id bits, which the mode gives back.
  if (copy_fd(saved.get(), copy.fd(), -1, 0) != static_cast<long long>(info.st_size) ||
      ::fchown(copy.fd(), info.st_uid, info.st_gid) != 0 ||
      ::fchmod(copy.fd(), whole_mode.value_or(info.st_mode) & 07777) != 0)
    return -1;
  return copy.commit(true, ReplacementFile::Placement::rename);
}

// Removes the directory `path` beneath the installation when it is empty.
// True when it is gone, also when it or a directory above it was gone
// already.
bool remove_empty_directory(int installation, const std::string& path) {
  auto [parent, name] = split_last_component(path);
  UniqueFd directory(open_directory_beneath(installation, parent, false));
  if (!directory) return errno == ENOENT;
  return ::unlinkat(directory.get(), name.c_str(), AT_REMOVEDIR) == 0 || errno == ENOENT;
}

namespace {

// Removes the empty directories along `path`, deepest first, passing over
// those gone already: a rollback killed between two of them leaves the
// upper ones to its rerun.
void prune_parents(int installation, std::string path) {
  for (;;) {
    std::size_t slash = path.rfind('/');
    if (slash == std::string::npos || slash == 0) return;
    path.resize(slash);
    if (!remove_empty_directory(installation, path)) return;
  }
}

}  // namespace

// Removes the added file `path` (gone already is fine) and the directories
// that only it kept, also those a killed rollback left empty.
int remove_added_path(int installation, const std::string& path) {
  auto [parent, name] = split_last_component(path);
  UniqueFd directory(open_directory_beneath(installation, parent, false));
  if (!directory && errno != ENOENT) return -1;
  if (directory) {
    if (::unlinkat(directory.get(), name.c_str(), 0) != 0 && errno != ENOENT) return -1;
    sync_directory_fd(directory.get());
  }
  prune_parents(installation, path);
  return 0;
}

RollbackPlan plan_rollback(const std::string& backup_dir, const BackupRecord& record) {
  RollbackPlan plan;
  plan.backup_dir = backup_dir;
  plan.record = record;
  plan.restore = record.saved;
  plan.remove = record.added;
  bool merged = false;
  for (const auto* paths : {&record.saved, &record.added}) {
    for (const std::string& path : *paths) merged = merged || path.ends_with(".vdb");
  }
  bool database_saved = false;
  for (const char* database : kDatabaseFiles)
    database_saved = database_saved || lists(record.saved, database);
  if (merged && !database_saved) {
    for (const char* database : kDatabaseFiles) {
      if (!lists(plan.remove, database)) plan.remove.push_back(database);
    }
  }
  plan.had_update_program =
      lists(record.added, record.to + ".exe") || lists(record.saved, record.to + ".exe");
  return plan;
}

std::optional<std::string> unsafe_plan_path(const RollbackPlan& plan) {
  for (const auto* paths : {&plan.restore, &plan.remove}) {
    for (const std::string& path : *paths) {
      if (path.empty() || path.find('%') != std::string::npos || !is_safe_entry_path(path) ||
          path == "." || path.ends_with("/")) {
        return path;
      }
    }
  }
  return std::nullopt;
}

namespace {

// A marker holds a backup record's heading: the step, no lists.
constexpr std::size_t kStepMarkerLimit = 64 * 1024;

}  // namespace

int write_step_marker(const std::string& path, const BackupRecord& record) {
  BackupRecord step;
  step.from = record.from;
  step.to = record.to;
  step.archive = record.archive;
  return replace_file(path, format_backup_record(step), TemporaryKind::partial_copy);
}

int read_step_marker(const std::string& path, BackupRecord& step) {
  struct stat info;
  if (::lstat(path.c_str(), &info) != 0 && errno == ENOENT) return 0;
  std::string text;
  if (read_whole_file(path, kStepMarkerLimit, text, O_NOFOLLOW) != 0) return -1;
  std::optional<BackupRecord> parsed = parse_backup_record(text);
  if (!parsed) return -1;
  step = std::move(*parsed);
  return 1;
}

void remove_step_marker_leftovers(const std::string& name) {
  UniqueDir here(::opendir("."));
  if (!here) return;
  while (dirent* entry = ::readdir(here.get())) {
    std::optional<Leftover> leftover = parse_leftover(entry->d_name);
    if (leftover && leftover->kind == TemporaryKind::partial_copy && leftover->stem == name)
      ::unlink(entry->d_name);
  }
}
