// Small operations on the local file system shared by the whole updater:
// existence tests, creation of directory paths and files, and the one copy
// loop of the program, which also reports transfer progress as MSG_PROGRESS.
// Failures come back as -1 with errno set; nothing here prints a message
// except the progress reports of copy_fd. The operations on whole files
// that do not depend on the rest of the updater (write-all, read-whole-file,
// atomic replace, directory sync) are in base/file_io.h, included here.
#pragma once

#include <sys/types.h>

#include <string>
#include <utility>
#include <vector>

#include "base/file_io.h"
#include "base/unique_fd.h"

class TransferCheck;
class TransferPace;

// 1 when `path` exists and is a directory (links followed), else 0.
int is_directory(const std::string& path);

// 1 when `path` exists and is a regular file (links followed), else 0.
int is_file(const std::string& path);

// Creates every missing directory along `path` with mode 0755. With
// `parents_only` nonzero the last component names a file and is left alone.
// 0 on success, -1 on failure.
int make_dirs(const std::string& path, int parents_only);

// Creates the parent directories of `path`, then opens it write-only,
// created (mode 0755) or truncated, close-on-exec. A descriptor or -1.
int create_file(const std::string& path);

// Copies from `in` to `out` (or only counts when `out` is -1) until end of
// data or `limit` bytes (-1: no limit), in large blocks through the transfer
// buffer, or inside the kernel (copy_file_range) when both are regular files
// and there is no check. With `expected_size` > 0 it reports MSG_PROGRESS as
// a loop of 4096-byte reads would: the percentage reached (capped at 100)
// after every 4096 bytes of data and after a last partial block. With a
// `check`, every byte read passes through it first: a read that brings more
// bytes than its cap ends the copy with -1 (check->exceeded() then tells
// why) without writing them. With a `pace`, every read waits for data
// through it, and a transfer that falls below the pace ends with -1
// (pace->too_slow() tells whether by its rate). Bytes copied, or -1.
long long copy_fd(int in, int out, long long limit, long long expected_size,
                  TransferCheck* check = nullptr, TransferPace* pace = nullptr);

// Copies the file `from` to `to` (parents of `to` created). Bytes copied, or
// -1 when anything fails or the copy is shorter than the source.
long long copy_file(const std::string& from, const std::string& to);

// Starts writing the data of the open file (of `size` bytes) to the disk
// without waiting for it, so that a later sync of many files at once finds
// little left to do; a small file is left to that sync.
void start_write_back(int fd, long long size);

// The file systems that a batch of written files went to. Syncing each file
// on its own waits for the disk once per file; noting them here and syncing
// every file system once when the batch is done makes them all durable at
// the cost of about one wait.
class FileSystemSync {
 public:
  // Remembers the file system of the directory `directory` (a descriptor,
  // O_PATH will do, or a path), keeping a descriptor of its own, one per file
  // system: never one of a written file, which would stop it being run. 0,
  // or -1.
  int note(int directory);
  int note(const std::string& directory);
  // Syncs every file system noted since the last sync (data, inodes and
  // directory entries). 0, or -1 when one of them failed.
  int sync();

 private:
  std::vector<std::pair<dev_t, UniqueFd>> systems_;
};
