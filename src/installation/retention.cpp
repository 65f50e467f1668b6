#include "installation/retention.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <optional>
#include <set>

#include "base/file_io.h"
#include "base/installation_layout.h"
#include "base/unique_fd.h"
#include "files/beneath.h"
#include "installation/operation_output.h"
#include "installation/unknown_revision.h"
#include "report/report.h"
#include "report/terminal_text.h"
#include "revision/revision_file.h"
#include "update/backup_record.h"
#include "update/install_lock.h"

namespace {

// Backup trees mirror the installation's, which is never this deep; a
// deeper one is not walked (ELOOP) rather than exhausting descriptors.
constexpr int kMaxDepth = 128;
// A rollback marker holds a step's first lines only.
constexpr std::size_t kMarkerLimit = 64 * 1024;

// --- Reading the installation -----------------------------------------------

// Revision order: runs of digits compare as numbers, so that backup/1.9
// comes before backup/1.10 and r2 before r10; the rest by its bytes.
bool revision_order(const std::string& a, const std::string& b) {
  auto digit = [](char c) { return c >= '0' && c <= '9'; };
  std::size_t i = 0;
  std::size_t j = 0;
  while (i < a.size() && j < b.size()) {
    if (digit(a[i]) && digit(b[j])) {
      std::size_t a_end = i;
      std::size_t b_end = j;
      while (a_end < a.size() && digit(a[a_end])) ++a_end;
      while (b_end < b.size() && digit(b[b_end])) ++b_end;
      // Leading zeros aside, the longer run is the larger number.
      while (i + 1 < a_end && a[i] == '0') ++i;
      while (j + 1 < b_end && b[j] == '0') ++j;
      if (a_end - i != b_end - j) return a_end - i < b_end - j;
      int order = a.compare(i, a_end - i, b, j, b_end - j);
      if (order != 0) return order < 0;
      i = a_end;
      j = b_end;
      continue;
    }
    if (a[i] != b[j]) return static_cast<unsigned char>(a[i]) < static_cast<unsigned char>(b[j]);
    ++i;
    ++j;
  }
  if ((i < a.size()) != (j < b.size())) return j < b.size();
  // Equal as revisions ("1.01" and "1.1"): the bytes decide.
  return a < b;
}

// The names in the directory `directory` (a descriptor, O_PATH will do),
// "." and ".." left out, in revision order. False when it cannot be read.
bool entry_names(int directory, std::vector<std::string>& names) {
  UniqueFd readable(::openat(directory, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  UniqueDir listing(readable ? ::fdopendir(readable.get()) : nullptr);
  if (!listing) return false;
  readable.release();
  while (const dirent* entry = ::readdir(listing.get())) {
    std::string name = entry->d_name;
    if (name != "." && name != "..") names.push_back(std::move(name));
  }
  std::ranges::sort(names, revision_order);
  return true;
}

// Walks the directory `name` in `parent` without following any symbolic
// link or leaving its file system, adding the sizes of its files and links
// to `bytes`; with `remove` everything in it goes, and the directory last.
// 0, or -1 with errno set (what was removed until then is counted).
int walk_tree(int parent, const std::string& name, bool remove, long long& bytes, dev_t device,
              int depth = 0) {
  if (depth > kMaxDepth) {
    errno = ELOOP;
    return -1;
  }
  UniqueFd directory(
      ::openat(parent, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  std::vector<std::string> names;
  if (!directory || !entry_names(directory.get(), names)) return -1;
  for (const std::string& entry : names) {
    struct stat info;
    if (::fstatat(directory.get(), entry.c_str(), &info, AT_SYMLINK_NOFOLLOW) != 0) return -1;
    if (S_ISDIR(info.st_mode)) {
      if (info.st_dev != device) {
        errno = EXDEV;
        return -1;
      }
      if (walk_tree(directory.get(), entry, remove, bytes, device, depth + 1) != 0) return -1;
      continue;
    }
    if (remove && ::unlinkat(directory.get(), entry.c_str(), 0) != 0) return -1;
    bytes += info.st_size;
  }
  if (remove && ::unlinkat(parent, name.c_str(), AT_REMOVEDIR) != 0) return -1;
  return 0;
}

// The status of `name` in `directory`, never through a link.
std::optional<struct stat> status_at(int directory, const std::string& name) {
  struct stat info;
  if (::fstatat(directory, name.c_str(), &info, AT_SYMLINK_NOFOLLOW) != 0) return std::nullopt;
  return info;
}

bool is_real_directory(const std::optional<struct stat>& info) {
  return info && S_ISDIR(info->st_mode);
}

// A regular file under a temporary name of a killed run.
bool is_leftover_file(const std::string& name, const std::optional<struct stat>& info) {
  return info && S_ISREG(info->st_mode) && parse_leftover(name).has_value();
}

// The first record line of the revision file at `path`: 1 read, 0 the file
// is missing, -1 unusable.
int read_first_record(const std::string& path, RevisionRecord& record) {
  UniqueFile file(std::fopen(path.c_str(), "re"));
  if (!file) return errno == ENOENT ? 0 : -1;
  return read_revision_line(file.get(), record) == 1 ? 1 : -1;
}

// --- Deciding ---------------------------------------------------------------

// What the decision rests on, gathered before anything is looked at in
// backup/ and tmp/.
struct Facts {
  std::string installed;
  std::set<std::string> kept_backups;         // by the walk back through the records
  std::set<std::string> in_use;               // backups of steps under way, whatever they hold
  std::optional<std::string> step_temporary;  // tmp/ directory of the step under way
};

// The backup directories of the last `keep` installed steps: from the
// installed revision back through the one record that leads to each
// revision. Where none does, the walk ends; where several do, they are all
// kept (a rollback to there needs one of them, and a person must choose).
std::set<std::string> last_steps_backups(const std::string& directory, const std::string& installed,
                                         unsigned keep) {
  std::set<std::string> kept;
  std::set<std::string> passed = {installed};
  std::string revision = installed;
  for (unsigned step = 0; step < keep; ++step) {
    std::vector<StepBackup> found = find_records_leading_to(directory, revision);
    for (const StepBackup& backup : found) kept.insert(backup.dir);
    if (found.size() != 1) break;
    revision = found[0].record.from;
    // A chain that comes back to a revision it passed ends there.
    if (!passed.insert(revision).second) break;
  }
  return kept;
}

// Whether a backup directory other than that of the step from the installed
// revision holds a complete record of its own step: then the installed
// revision must be where the records lead, or something is wrong with it.
bool records_lead_elsewhere(const std::string& directory, const std::string& installed) {
  UniqueFd installation(::open(directory.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
  if (!installation) return false;
  UniqueFd backups(open_directory_beneath(installation.get(), kBackupDir, false));
  std::vector<std::string> names;
  if (!backups || !entry_names(backups.get(), names)) return false;
  for (const std::string& name : names) {
    const std::string dir = std::string(kBackupDir) + "/" + name;
    if (dir == step_backup_dir(installed) || !is_real_directory(status_at(backups.get(), name)))
      continue;
    BackupRecord record;
    if (read_backup_record(directory + "/" + dir, record) == 1 &&
        step_backup_dir(record.from) == dir)
      return true;
  }
  return false;
}

// Proves the installed revision before any backup may go: the last index
// fetched (when there is one) must know it, and where complete backup
// records exist one of them must lead to it. A mistyped current.rev, or a
// revision the publisher trimmed from the index, fails one of the two:
// pruning then would throw away the very backups that lead back to a
// revision the host can be updated from. False with the reason.
bool installed_revision_proven(const std::string& directory, const std::string& installed,
                               std::string& refusal) {
  const std::string shown = printable_for_terminal(installed);
  const std::string index_path = directory + "/" + kIndexFile;
  struct stat info;
  if (::lstat(index_path.c_str(), &info) == 0) {
    IndexPosition position;
    if (locate_in_index(index_path, installed, position) != 0) {
      refusal = std::string("the last fetched index (") + kIndexFile +
                ") cannot be read to check the installed revision " + shown;
      return false;
    }
    if (!position.known) {
      refusal = "the installed revision " + shown +
                " is neither the start nor the end of any step in the last fetched index; every "
                "backup is kept";
      return false;
    }
  }
  if (find_records_leading_to(directory, installed).empty() &&
      records_lead_elsewhere(directory, installed)) {
    refusal = "no complete backup record leads to the installed revision " + shown +
              ", though backup records lead elsewhere; every backup is kept";
    return false;
  }
  return true;
}

bool gather_facts(const std::string& directory, unsigned keep, Facts& facts, std::string& refusal) {
  RevisionRecord current;
  if (read_first_record(directory + "/" + kCurrentRevisionFile, current) != 1 ||
      !current.revision || current.next_revision) {
    refusal = std::string("the installed revision cannot be read from ") + kCurrentRevisionFile;
    return false;
  }
  facts.installed = *current.revision;
  // The step that starts at the installed revision: its record, complete
  // or not, is what a retry of a failed step relies on.
  facts.in_use.insert(step_backup_dir(facts.installed));

  RevisionRecord step;
  int progress = read_first_record(directory + "/" + kProgressFile, step);
  if (progress == -1 || (progress == 1 && (!step.revision || !step.next_revision))) {
    refusal = std::string(kProgressFile) + " names no step that can be read";
    return false;
  }
  if (progress == 1) {
    facts.in_use.insert(step_backup_dir(*step.revision));
    facts.step_temporary = step_temporary_dir(*step.next_revision);
  }

  const std::string marker_path = directory + "/" + kRollbackMarker;
  struct stat info;
  if (::lstat(marker_path.c_str(), &info) == 0) {
    std::string text;
    std::optional<BackupRecord> marker;
    if (read_whole_file(marker_path, kMarkerLimit, text, O_NOFOLLOW) == 0)
      marker = parse_backup_record(text);
    if (!marker) {
      refusal = std::string(kRollbackMarker) + " cannot be read";
      return false;
    }
    facts.in_use.insert(step_backup_dir(marker->from));
  }
  if (!installed_revision_proven(directory, facts.installed, refusal)) return false;
  if (keep != 0) facts.kept_backups = last_steps_backups(directory, facts.installed, keep);
  return true;
}

// Adds the removal of `path` (`name` in `parent`) to the plan, measured.
void plan_removal(int parent, const std::string& name, const std::string& path, bool tree,
                  PrunePlan& plan) {
  PruneItem item{path, 0};
  std::optional<struct stat> info = status_at(parent, name);
  if (!info) return;
  if (tree) {
    walk_tree(parent, name, false, item.bytes, info->st_dev);
  } else {
    item.bytes = info->st_size;
  }
  plan.remove.push_back(std::move(item));
}

void plan_backups(int installation, const Facts& facts, unsigned keep, PrunePlan& plan) {
  UniqueFd backups(open_directory_beneath(installation, kBackupDir, false));
  std::vector<std::string> names;
  if (!backups || !entry_names(backups.get(), names)) return;
  for (const std::string& name : names) {
    // Only directories are backups; anything else here is left alone.
    if (!is_real_directory(status_at(backups.get(), name))) continue;
    const std::string path = std::string(kBackupDir) + "/" + name;
    if (keep == 0 || facts.kept_backups.contains(path) || facts.in_use.contains(path)) {
      plan.kept_backups.push_back(path);
    } else {
      plan_removal(backups.get(), name, path, true, plan);
    }
  }
}

// A step directory of tmp/ goes whole when it holds nothing but what runs
// leave there (leftovers, the archive of a cut download); otherwise only
// those go. The directory of the step under way stays, emptied of them.
void plan_temporary_step(int temporary, const std::string& name, const std::string& path,
                         bool under_way, PrunePlan& plan) {
  UniqueFd step(open_directory_beneath(temporary, name, false));
  std::vector<std::string> names;
  if (!step || !entry_names(step.get(), names)) return;
  std::vector<std::string> leftovers;
  for (const std::string& entry : names) {
    std::optional<struct stat> info = status_at(step.get(), entry);
    if (info && S_ISREG(info->st_mode) && is_step_scratch(entry)) leftovers.push_back(entry);
  }
  if (leftovers.size() == names.size() && !under_way) {
    plan_removal(temporary, name, path, true, plan);
    return;
  }
  for (const std::string& leftover : leftovers)
    plan_removal(step.get(), leftover, path + "/" + leftover, false, plan);
}

void plan_temporary(int installation, const Facts& facts, PrunePlan& plan) {
  UniqueFd temporary(open_directory_beneath(installation, kTemporaryDir, false));
  std::vector<std::string> names;
  if (!temporary || !entry_names(temporary.get(), names)) return;
  for (const std::string& name : names) {
    const std::string path = std::string(kTemporaryDir) + "/" + name;
    std::optional<struct stat> info = status_at(temporary.get(), name);
    if (is_leftover_file(name, info)) {
      plan_removal(temporary.get(), name, path, false, plan);
    } else if (is_real_directory(info)) {
      plan_temporary_step(temporary.get(), name, path, path == facts.step_temporary, plan);
    }
  }
}

// --- Carrying out -----------------------------------------------------------

// Removes the item, never through a link: a directory that has become one
// since the plan is refused (ENOTDIR). The bytes freed, or -1.
long long remove_item(int installation, const PruneItem& item) {
  auto [parent_path, name] = split_last_component(item.path);
  UniqueFd parent(open_directory_beneath(installation, parent_path, false));
  std::optional<struct stat> info = parent ? status_at(parent.get(), name) : std::nullopt;
  if (!info) return -1;
  long long freed = 0;
  if (S_ISDIR(info->st_mode)) {
    if (walk_tree(parent.get(), name, true, freed, info->st_dev) != 0) return -1;
    return freed;
  }
  if (!S_ISREG(info->st_mode)) {
    errno = EINVAL;
    return -1;
  }
  if (::unlinkat(parent.get(), name.c_str(), 0) != 0) return -1;
  return info->st_size;
}

void print_line(const std::string& line) { write_operation_line(line); }

// The lock for the pruning. A dry run does not create the lock file where
// there is none (no update has run): it changes nothing at all.
bool lock_for_pruning(bool dry_run, UniqueFd& lock) {
  struct stat info;
  if (dry_run && ::lstat(kLockFile, &info) != 0 && errno == ENOENT) return true;
  lock = acquire_install_lock();
  return lock.valid();
}

}  // namespace

bool plan_pruning(const std::string& directory, unsigned keep, PrunePlan& plan,
                  std::string& refusal) {
  plan = PrunePlan();
  Facts facts;
  if (!gather_facts(directory, keep, facts, refusal)) return false;
  UniqueFd installation(::open(directory.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
  if (!installation) {
    refusal = std::string("the installation directory cannot be opened: ") + std::strerror(errno);
    return false;
  }
  plan_backups(installation.get(), facts, keep, plan);
  plan_temporary(installation.get(), facts, plan);
  return true;
}

int prune_installation(unsigned keep, bool dry_run, bool quiet, bool verbose) {
  UniqueFd lock;
  if (!lock_for_pruning(dry_run, lock)) return 1;
  PrunePlan plan;
  std::string refusal;
  if (!plan_pruning(".", keep, plan, refusal)) {
    report(MSG_ERROR, "Nothing pruned: %s", refusal.c_str());
    return 1;
  }
  UniqueFd installation(::open(".", O_PATH | O_DIRECTORY | O_CLOEXEC));
  if (!installation) {
    report(MSG_ERROR, "Could not open the installation directory: %s", std::strerror(errno));
    return 1;
  }
  const std::string kept = std::to_string(plan.kept_backups.size());
  // A quiet run shows nothing of it; a log keeps every line.
  auto show_unless_quiet = [quiet](const std::string& line, bool shown_anyway = false) {
    if (quiet && !shown_anyway) {
      log_operation_line(line);
    } else {
      print_line(line);
    }
  };
  long long freed = 0;
  std::size_t removed = 0;
  std::size_t removed_backups = 0;
  bool failed = false;
  const std::string backup_prefix = std::string(kBackupDir) + "/";
  for (const PruneItem& item : plan.remove) {
    long long bytes = item.bytes;
    if (!dry_run && (bytes = remove_item(installation.get(), item)) < 0) {
      report(MSG_ERROR, "Could not remove %s: %s", item.path.c_str(), std::strerror(errno));
      failed = true;
      continue;
    }
    freed += bytes;
    ++removed;
    if (item.path.starts_with(backup_prefix)) ++removed_backups;
    // A quiet run lists with -v only; its log keeps every line.
    show_unless_quiet((dry_run ? "Would remove " : "Removed ") + item.path + ": " +
                          std::to_string(bytes) + " bytes",
                      verbose);
  }
  if (dry_run) {
    show_unless_quiet("Dry run: nothing changed; would remove " + std::to_string(removed) +
                      ", freeing " + std::to_string(freed) + " bytes; backups kept: " + kept);
  } else {
    show_unless_quiet("Pruned: removed " + std::to_string(removed) + ", freed " +
                      std::to_string(freed) + " bytes; backups kept: " + kept);
  }
  if (quiet && removed_backups > 0) {
    // One line for the backups that went (a rollback less to fall back
    // on); scratch files alone are not worth one.
    print_line(std::string(dry_run ? "Would prune " : "Pruned ") + std::to_string(removed_backups) +
               (removed_backups == 1 ? " backup" : " backups") +
               (dry_run ? ", freeing " : ", freed ") + std::to_string(freed) + " bytes");
  }
  return failed ? 1 : 0;
}

long long prune_for_space(unsigned keep) {
  if (keep == 0) return -1;
  PrunePlan plan;
  std::string refusal;
  if (!plan_pruning(".", keep, plan, refusal)) {
    report(MSG_VERBOSE, "Nothing pruned: %s", refusal.c_str());
    return -1;
  }
  UniqueFd installation(::open(".", O_PATH | O_DIRECTORY | O_CLOEXEC));
  if (!installation) return -1;
  long long freed = 0;
  for (const PruneItem& item : plan.remove) {
    long long bytes = remove_item(installation.get(), item);
    if (bytes < 0) {
      report(MSG_VERBOSE, "Could not remove %s: %s", item.path.c_str(), std::strerror(errno));
      continue;
    }
    freed += bytes;
  }
  return freed;
}

std::optional<long long> prunable_bytes(const std::string& directory, unsigned keep) {
  PrunePlan plan;
  std::string refusal;
  if (!plan_pruning(directory, keep, plan, refusal)) return std::nullopt;
  long long bytes = 0;
  for (const PruneItem& item : plan.remove) bytes += item.bytes;
  return bytes;
}
