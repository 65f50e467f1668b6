// The basic operations on whole files and descriptors that every room of
// the program shares: writing all of a buffer, reading all of a small file
// with a cap on its size, creating a file under a temporary name beside its
// target, and replacing a file so that a crash leaves either the old or the
// new one. Results follow the program's conventions (counts, 0 or -1, errno
// set); nothing here reports.
#pragma once

#include <sys/types.h>

#include <cstddef>
#include <string>
#include <utility>

#include "base/installation_layout.h"
#include "base/unique_fd.h"

// Writes all `count` bytes to the blocking or non-blocking descriptor `fd`,
// continuing after short writes and interruptions, and waiting (poll)
// while a non-blocking one is full. `count`, or -1 with errno set (ENOSPC
// when a write took nothing). Sockets with a time limit use send_bytes of
// source/net.h instead.
ssize_t write_all(int fd, const void* data, std::size_t count);

// Reads the whole file at `path` into `text` (replacing what it held),
// opened with O_RDONLY | O_CLOEXEC and `extra_flags` (O_NOFOLLOW, say). 0,
// or -1 with errno set: EFBIG when the file holds more than `limit` bytes,
// of which no more than that are read.
int read_whole_file(const std::string& path, std::size_t limit, std::string& text,
                    int extra_flags = 0);

// Creates a file under a temporary name of kind `kind` (temporary_name) in
// the directory of `target_path` (mode 0600, O_EXCL, close-on-exec), asking
// for another name while one is taken; a "%rollback" name left by an earlier
// attempt is removed first. A descriptor open for reading and writing, with
// the name in `temporary`, or -1.
int create_temporary_file(const std::string& target_path, TemporaryKind kind,
                          std::string& temporary);

// The same beneath the directory `directory` (a descriptor), for the name
// `name` within it.
int create_temporary_file_at(int directory, const std::string& name, TemporaryKind kind,
                             std::string& temporary);

// A file under a temporary name, removed (errno kept) when this object ends
// unless told to keep it, so that every way out of writing it that does not
// put it in place takes it away.
class PartialFile {
 public:
  explicit PartialFile(std::string path) : path_(std::move(path)) {}
  PartialFile(PartialFile&& other) noexcept : path_(std::move(other.path_)) { other.keep(); }
  PartialFile(const PartialFile&) = delete;
  PartialFile& operator=(const PartialFile&) = delete;
  ~PartialFile();

  const std::string& path() const { return path_; }
  // Once it is in place (or taken over by someone else).
  void keep() { path_.clear(); }

 private:
  std::string path_;
};

// Makes the directory's entries (renames, new names) durable. 0, or -1.
int sync_directory(const std::string& path);

// The directory that holds `path` ("." for a plain name).
std::string parent_directory(const std::string& path);

// The system call with which replace_file puts the file in place. Both do
// the same; a trace of a run (strace) tells the revision files, renamed
// with rename(2), from the other replaced files by it, as it always has.
enum class RenameCall { rename, renameat };

// Opens a file that holds a secret (a password, a list of repositories
// with their logins) for reading, without following a symbolic link at its
// last component and without blocking, and takes it only when it is a
// regular file owned by the caller that neither group nor others may read.
// The descriptor, or -1 with `problem` naming the file as the `what` (for
// instance "password file").
int open_private_file(const std::string& path, const std::string& what, std::string& problem);

// Replaces `path` with a file holding `data` so that a crash leaves either
// the old or the new file, never a cut one: written under a temporary name
// of kind `kind` beside it, given mode 0666 less the file-creation mask,
// synced, renamed over `path`, and the directory synced. 0, or -1 with
// errno set (the temporary file removed).
int replace_file(const std::string& path, const std::string& data, TemporaryKind kind,
                 RenameCall call = RenameCall::renameat);

// replace_file for a file that processes write without the installation
// lock and that no pruning looks after (the viewer's state file, a metrics
// file in a directory of its own): its writers take turns on a lock of the
// target's directory (flock, held for the write alone), and under it first
// remove the temporary files of this target (kind replacement) that a
// writer killed before its rename left: under the lock no live writer has
// one. 0, or -1 with errno set.
int replace_file_swept(const std::string& path, const std::string& data);

// The same for data that come in pieces, so that a large file is never held
// whole: the temporary file is made (mode as replace_file gives) when this
// object is, takes each piece appended, and replaces `path` on commit. Left
// uncommitted, the temporary file goes and `path` stays as it was.
class FileReplacement {
 public:
  FileReplacement(const std::string& path, TemporaryKind kind);
  FileReplacement(const FileReplacement&) = delete;
  FileReplacement& operator=(const FileReplacement&) = delete;

  // False when the temporary file could not be made (errno set).
  explicit operator bool() const { return fd_.valid(); }
  // 0, or -1 with errno set.
  int append(const void* data, std::size_t count);
  // Synced, renamed over the target, the directory synced. 0, or -1 with
  // errno set (the temporary file removed).
  int commit(RenameCall call = RenameCall::renameat);

 private:
  std::string path_;
  std::string temporary_;
  UniqueFd fd_;
  // After the others: it takes the temporary name that making fd_ gives.
  PartialFile removal_;
};
