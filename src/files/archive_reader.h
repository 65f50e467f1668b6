// The file under minizip when it reads an update archive. minizip seeks
// before nearly every read and goes back and forth between the central
// directory (the next entry's name) and the data of the current entry;
// through stdio each of those turns cost a seek and a 4 KiB read, ten system
// calls per small entry. Here every read is served from one of two cached
// blocks that are filled with pread: one follows the directory, the other
// the data.
#pragma once

#include <minizip/ioapi.h>

#include <array>
#include <cstddef>
#include <span>
#include <string>
#include <vector>

#include "base/unique_fd.h"

class ArchiveReader {
 public:
  // The size of each block unless told: large enough that a block serves
  // many of minizip's reads (at most 16 KiB each), small enough to keep
  // memory flat.
  static constexpr std::size_t kDefaultBlockSize = 64 * 1024;

  // Two blocks of `block_size` bytes each (at least 1).
  explicit ArchiveReader(std::size_t block_size = kDefaultBlockSize);
  ArchiveReader(const ArchiveReader&) = delete;
  ArchiveReader& operator=(const ArchiveReader&) = delete;

  // The callbacks for unzOpen2_64, bound to this reader, which must outlive
  // the archive opened with them. One archive at a time.
  zlib_filefunc64_def functions();

  // Reads up to `size` bytes at the current position and moves past them.
  // Bytes read: fewer at the end of the file, 0 on a failure (error() then
  // tells).
  unsigned long read(char* out, unsigned long size);
  // Moves to `offset` from the start, the current position or the end
  // (ZLIB_FILEFUNC_SEEK_*). 0, or -1.
  long seek(unsigned long long offset, int origin);
  unsigned long long tell() const { return position_; }
  // Up to `most` bytes of the file from `offset`, as a view into a block
  // (valid until the next read, seek or view): as many as that block holds
  // from there, none at the end of the file or on a failure. The position
  // stays where it was. For a reader of the data that needs no copy of them.
  std::span<const char> view(unsigned long long offset, unsigned long long most);
  bool error() const { return failed_; }
  // Opens the file read-only, close-on-exec. False when it cannot be.
  bool open(const char* path);
  void close() { file_.reset(); }

 private:
  struct Block {
    std::vector<char> data;
    unsigned long long start = 0;
    std::size_t size = 0;
    unsigned long long last_use = 0;
  };
  // The block holding the byte at the current position, read in when none
  // does; nullptr at the end of the file or on a failure.
  const Block* block_at_position();

  UniqueFd file_;
  unsigned long long size_ = 0;
  unsigned long long position_ = 0;
  unsigned long long uses_ = 0;
  bool failed_ = false;
  std::array<Block, 2> blocks_;
};
