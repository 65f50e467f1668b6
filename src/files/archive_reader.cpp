/*
 * Puts a small read cache behind minizip's table of C callbacks. functions() stores `this` as the
 * opaque pointer, and the callbacks turn it back into the reader; the stream handle minizip also
 * passes is ignored, since one reader has one file. seek() only changes position_, while read()
 * and view() go through block_at_position(), which finds or loads the block around that position.
 * open() has to succeed first, because it sets the size that bounds every load.
 */
#include "files/archive_reader.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>

namespace {

ArchiveReader& reader_of(voidpf opaque) { return *static_cast<ArchiveReader*>(opaque); }

voidpf ZCALLBACK open_callback(voidpf opaque, const void* filename, int) {
  ArchiveReader& reader = reader_of(opaque);
  return reader.open(static_cast<const char*>(filename)) ? opaque : nullptr;
}

uLong ZCALLBACK read_callback(voidpf opaque, voidpf, void* buffer, uLong size) {
  return reader_of(opaque).read(static_cast<char*>(buffer), size);
}

uLong ZCALLBACK write_callback(voidpf, voidpf, const void*, uLong) { return 0; }

ZPOS64_T ZCALLBACK tell_callback(voidpf opaque, voidpf) { return reader_of(opaque).tell(); }

long ZCALLBACK seek_callback(voidpf opaque, voidpf, ZPOS64_T offset, int origin) {
  return reader_of(opaque).seek(offset, origin);
}

int ZCALLBACK close_callback(voidpf opaque, voidpf) {
  reader_of(opaque).close();
  return 0;
}

int ZCALLBACK error_callback(voidpf opaque, voidpf) { return reader_of(opaque).error() ? 1 : 0; }

}  // namespace

ArchiveReader::ArchiveReader(std::size_t block_size) {
  // A block of zero bytes would make pread return 0, which block_at_position() takes for the end
  // of the file.
  for (Block& block : blocks_) block.data.resize(std::max<std::size_t>(block_size, 1));
}

zlib_filefunc64_def ArchiveReader::functions() {
  zlib_filefunc64_def functions{};
  functions.zopen64_file = open_callback;
  functions.zread_file = read_callback;
  functions.zwrite_file = write_callback;
  functions.ztell64_file = tell_callback;
  functions.zseek64_file = seek_callback;
  functions.zclose_file = close_callback;
  functions.zerror_file = error_callback;
  functions.opaque = this;
  return functions;
}

bool ArchiveReader::open(const char* path) {
  file_.reset(::open(path, O_RDONLY | O_CLOEXEC));
  struct stat info;
  if (!file_ || ::fstat(file_.get(), &info) != 0) return false;
  size_ = static_cast<unsigned long long>(info.st_size);
  position_ = 0;
  failed_ = false;
  // Size 0 marks a block as empty, so bytes cached from a file opened earlier cannot answer reads
  // of this one.
  for (Block& block : blocks_) block.size = 0;
  return true;
}

long ArchiveReader::seek(unsigned long long offset, int origin) {
  unsigned long long base = origin == ZLIB_FILEFUNC_SEEK_SET   ? 0
                            : origin == ZLIB_FILEFUNC_SEEK_CUR ? position_
                            : origin == ZLIB_FILEFUNC_SEEK_END ? size_
                                                               : ~0ULL;
  if (base == ~0ULL) return -1;
  // A negative offset arrives as a huge unsigned number and the sum wraps: -22 from the end of
  // 204800 bytes gives 204778. A position past the end is accepted, and reads there give nothing.
  position_ = base + offset;
  return 0;
}

const ArchiveReader::Block* ArchiveReader::block_at_position() {
  for (Block& block : blocks_) {
    // The start is compared first so that the subtraction cannot wrap below zero.
    if (block.size != 0 && position_ >= block.start && position_ - block.start < block.size) {
      block.last_use = ++uses_;
      return &block;
    }
  }
  if (position_ >= size_) return nullptr;
  // The block used least recently makes room.
  Block& block =
      *std::min_element(blocks_.begin(), blocks_.end(),
                        [](const Block& a, const Block& b) { return a.last_use < b.last_use; });
  ssize_t got =
      ::pread(file_.get(), block.data.data(), block.data.size(), static_cast<off_t>(position_));
  if (got <= 0) {
    // The old contents may be gone, so the block must not match again. A result of 0 counts as the
    // end of the file, not as a failure.
    block.size = 0;
    failed_ = got < 0;
    return nullptr;
  }
  block.start = position_;
  block.size = static_cast<std::size_t>(got);
  block.last_use = ++uses_;
  return &block;
}

unsigned long ArchiveReader::read(char* out, unsigned long size) {
  unsigned long done = 0;
  // Each turn takes what one block still holds: 20 bytes at 65530, with 64 KiB cached from 0, come
  // as 6 and then 14.
  while (done < size) {
    const Block* block = block_at_position();
    if (!block) break;
    std::size_t offset = static_cast<std::size_t>(position_ - block->start);
    std::size_t piece = std::min<std::size_t>(size - done, block->size - offset);
    std::memcpy(out + done, block->data.data() + offset, piece);
    done += piece;
    position_ += piece;
  }
  return failed_ ? 0 : done;
}

std::span<const char> ArchiveReader::view(unsigned long long offset, unsigned long long most) {
  if (most == 0) return {};
  const unsigned long long position = position_;
  position_ = offset;
  const Block* block = block_at_position();
  // The position was only lent to the lookup and goes back even when no block was found.
  position_ = position;
  if (!block) return {};
  std::size_t start = static_cast<std::size_t>(offset - block->start);
  std::size_t size =
      static_cast<std::size_t>(std::min<unsigned long long>(most, block->size - start));
  return {block->data.data() + start, size};
}
