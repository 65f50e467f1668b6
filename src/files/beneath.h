// Paths named by an update archive, opened beneath a directory of the
// installation and never through a symbolic link that leads out of it: an
// account that can write one sub-directory (and plant a link there) must not
// get a root run to read, write, chown or chmod anything outside. Linux's
// openat2 with RESOLVE_BENEATH | RESOLVE_NO_MAGICLINKS does the resolving;
// where the kernel lacks it, a walk of openat with O_NOFOLLOW per component
// is used instead, which refuses every symbolic link on the way.
//
// ReplacementFile writes a file under a temporary name beside its target and
// renames it over the target when whole, so that the target is always either
// the old file or the new one (a kill, a full disk), and a running program
// is replaced rather than written into.
//
// Results follow the updater's conventions: a descriptor or -1, 0 or -1,
// errno set. A path that would leave the directory fails with EXDEV.
#pragma once

#include <sys/stat.h>
#include <sys/types.h>

#include <optional>
#include <string>
#include <utility>

#include "base/installation_layout.h"
#include "base/unique_fd.h"

// Opens `path` (relative) beneath the directory `root` with openat flags
// `flags` (and `mode` when creating). Symbolic links are followed only while
// they stay beneath `root`. A descriptor, or -1.
int open_beneath(int root, const std::string& path, int flags, mode_t mode = 0);

// The same by a walk of openat with O_NOFOLLOW: "." and empty components are
// passed over, ".." and every symbolic link fail with EXDEV. open_beneath
// falls back to this when openat2 is not available.
int open_beneath_by_walk(int root, const std::string& path, int flags, mode_t mode = 0);

// Opens the directory `path` beneath `root` (O_PATH), creating missing
// components with mode 0755 when `create` is set. An empty path is `root`
// itself. A descriptor, or -1.
int open_directory_beneath(int root, const std::string& path, bool create);

// Splits `path` at its last "/": the directory part ("" when none) and the
// last component.
std::pair<std::string, std::string> split_last_component(const std::string& path);

// True when `path`, resolved beneath `root` as far as it exists, leads out
// of it: a directory on the way, or the last component, is a symbolic link
// that points outside (or any symbolic link, where openat2 is missing).
// Missing components and other failures do not count.
bool leads_out_beneath(int root, const std::string& path);

// What the caller of open_regular_beneath does with the descriptor.
enum class RegularUse {
  read,  // the plain blocking kind of descriptor
  link,  // left as opened (O_NONBLOCK): a link reads nothing, and a caller
         // that reads after all calls make_blocking first
};

// Opens the regular file `path` beneath `root` for reading without blocking
// on a FIFO or a device. -1 with ENOENT when it is missing, EINVAL when it
// is no regular file, EXDEV when it leads out. `info`, when given, receives
// the file's status.
int open_regular_beneath(int root, const std::string& path, struct stat* info = nullptr,
                         RegularUse use = RegularUse::read);

// Makes a descriptor of open_regular_beneath(..., RegularUse::link) the
// blocking kind that readers expect. 0, or -1.
int make_blocking(int fd);

// A file being written under a temporary name of kind `kind` (see
// base/installation_layout.h; "<name>.tmpXXXXXX" unless told, mode 0600) in
// the directory of its target, beneath `root`; missing parent directories
// are created (mode 0755). commit() renames it over the target; a file
// never committed is removed when this object ends. The temporary names of
// a killed run are found by parse_leftover.
class ReplacementFile {
 public:
  ReplacementFile(int root, const std::string& path,
                  TemporaryKind kind = TemporaryKind::replacement);
  ReplacementFile(const ReplacementFile&) = delete;
  ReplacementFile& operator=(const ReplacementFile&) = delete;
  ~ReplacementFile();

  bool valid() const { return file_.valid(); }
  int fd() const { return file_.get(); }

  // The directory that holds the target (O_PATH), and the target's name in
  // it, for looking at the file about to be replaced.
  int directory() const { return directory_.get(); }
  const std::string& name() const { return name_; }

  // How commit() puts the file in place. By exchange over an existing file
  // the old one, now under the temporary name, is removed afterwards: ext4
  // writes a file renamed over another out at once and the rename waits for
  // it, while after an exchange the write-back is left to whoever syncs the
  // file system. A plain rename suits a file that is synced on its own
  // anyway.
  enum class Placement { exchange_when_possible, rename };

  // Puts the file in place of its target, in one step: anyone looking sees
  // the old file or the new one. With `sync` its data are flushed first and
  // the directory afterwards. 0, or -1 (the file is removed).
  int commit(bool sync = false, Placement placement = Placement::exchange_when_possible);

 private:
  int put_in_place(Placement placement);

  UniqueFd directory_;
  UniqueFd file_;
  std::string name_;
  std::string temporary_name_;
};
