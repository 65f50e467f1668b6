#include "files/archive.h"

#include <dirent.h>
#include <fcntl.h>
#include <minizip/unzip.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <set>
#include <span>
#include <string_view>
#include <vector>

#include "base/file_io.h"
#include "base/installation_layout.h"
#include "base/unique_fd.h"
#include "files/archive_entry_check.h"
#include "files/archive_reader.h"
#include "files/beneath.h"
#include "files/fast_inflate.h"
#include "files/file_helpers.h"
#include "files/transfer_buffer.h"
#include "files/worker_pool.h"
#include "report/failure_cause.h"

namespace {

constexpr std::size_t kPathBufferSize = 1024;
constexpr std::size_t kNotesBufferSize = kMaxNotesLength + 1;
// The most entries the list of an archive is sized for before reading them.
constexpr ZPOS64_T kMostReservedEntries = 1 << 20;

struct ArchiveCloser {
  void operator()(void* archive) const { unzClose(archive); }
};

// An archive open for minizip, read through its own block cache.
class OpenArchive {
 public:
  explicit OpenArchive(const std::string& path,
                       std::size_t block_size = ArchiveReader::kDefaultBlockSize)
      : reader_(std::make_unique<ArchiveReader>(block_size)) {
    zlib_filefunc64_def functions = reader_->functions();
    handle_.reset(unzOpen2_64(path.c_str(), &functions));
  }
  OpenArchive(const OpenArchive&) = delete;
  OpenArchive& operator=(const OpenArchive&) = delete;
  explicit operator bool() const { return handle_ != nullptr; }
  unzFile get() const { return handle_.get(); }
  ArchiveReader& reader() const { return *reader_; }

 private:
  // Declared first: the archive is closed before its reader goes.
  std::unique_ptr<ArchiveReader> reader_;
  std::unique_ptr<void, ArchiveCloser> handle_;
};

// Whether extract_archive tries ISA-L first (set_fast_inflate).
bool fast_inflate_wanted = true;
// The workers extract_archive inflates with (set_extraction_workers); 0:
// as many as the process has cores.
std::size_t wanted_extraction_workers = 0;
// The pieces a worker may inflate ahead of the writing: buffers of a
// transfer block each, so that the writes are those of one thread. One: a
// worker inflates its next piece while the writer is busy with the other
// workers' entries, and its memory stays one block (on two cores the
// writer and the other worker keep both busy; bench/README.md).
constexpr std::size_t kPiecesAhead = 1;

// The blocks the extraction reads the archive through: two of minizip's
// reads (16 KiB each) a pread on the writing thread, one a pread on a
// worker's, whose reads are off the writing thread; the memory of each is
// that much smaller (bench/README.md).
constexpr std::size_t kExtractionReadBlockSize = 32 * 1024;
constexpr std::size_t kWorkerReadBlockSize = 16 * 1024;

// The whole name of the current entry, or nullopt when it cannot be read or
// does not fit the name buffer with its terminator; `info` receives what the
// central directory says of the entry.
std::optional<std::string> current_entry_name(unzFile archive, unz_file_info64& info) {
  char name[kPathBufferSize];
  if (unzGetCurrentFileInfo64(archive, &info, name, sizeof name, nullptr, 0, nullptr, 0) != UNZ_OK)
    return std::nullopt;
  if (info.size_filename >= sizeof name) return std::nullopt;
  return std::string(name, info.size_filename);
}

std::optional<std::string> read_notes(unzFile archive) {
  std::string buffer(kNotesBufferSize, '\0');
  int stored = unzGetGlobalComment(archive, buffer.data(), kNotesBufferSize);
  if (stored <= 0) return std::nullopt;
  buffer.resize(std::min<std::size_t>(static_cast<std::size_t>(stored), kMaxNotesLength));
  return buffer;
}

// Owner and group first: changing the owner clears set-id bits, which the
// mode set afterwards then gives back.
int apply_attributes(int fd, mode_t mode, uid_t owner, gid_t group) {
  if (::fchown(fd, owner, group) != 0) return -1;
  if (::fchmod(fd, mode) != 0) return -1;
  return 0;
}

// Copies the open entry's data to `fd`, the file `target`. Bytes written, or
// -1 (the cause noted).
long long write_entry_data(unzFile archive, int fd, const std::string& target) {
  // The data are inflated straight into the large transfer buffer: one
  // write per block of the entry.
  std::span<char> block = transfer_buffer();
  char* data = block.data();
  long long total = 0;
  for (;;) {
    int got = unzReadCurrentFile(archive, data, static_cast<unsigned>(block.size()));
    if (got < 0) {
      note_failure_cause("%s: the archive's data for it are damaged (zip error %d)", target.c_str(),
                         got);
      return -1;
    }
    if (got == 0) return total;
    // A short write (a file system filling up) is written on until the
    // system says why it stops, so the cause names it.
    if (write_all(fd, data, static_cast<std::size_t>(got)) < 0) {
      note_path_failure(target);
      return -1;
    }
    total += got;
  }
}

// What the extraction of an archive keeps for ISA-L: its state, and the
// reader of the archive it inflates from.
struct FastPath {
  explicit FastPath(ArchiveReader& archive_reader) : reader(archive_reader) {}
  FastInflater inflater;
  ArchiveReader& reader;
};

// The entry opened raw, inflated by ISA-L from its compressed data, which
// are read straight from the archive's blocks: minizip's raw reads would
// copy them byte by byte and compute a checksum of them that nothing reads.
class FastEntry {
 public:
  enum class Step {
    more,      // the output is full: more follows
    finished,  // the stream ended
    failed,    // data unreadable, ending before the stream, damaged, or more than declared
  };

  FastEntry(unzFile archive, const unz_file_info64& info, FastPath& fast)
      : fast_(fast),
        info_(info),
        next_(unzGetCurrentFileZStreamPos64(archive)),
        left_(info.compressed_size) {
    fast_.inflater.reset();
  }

  // Inflates into the `size` bytes at `out` as far as they or the stream
  // go; `produced` tells how many it filled.
  Step inflate(unsigned char* out, std::size_t size, std::size_t& produced) {
    produced = 0;
    if (in_start_ == input_.size() && !take_input()) return Step::failed;
    std::size_t consumed = 0;
    FastInflater::Status status = fast_.inflater.inflate(
        input_.data() + in_start_, input_.size() - in_start_, consumed, out, size, produced);
    in_start_ += consumed;
    total_ += produced;
    if (status == FastInflater::Status::failed || total_ > info_.uncompressed_size ||
        (consumed == 0 && produced == 0 && status == FastInflater::Status::more))
      return Step::failed;
    return status == FastInflater::Status::finished ? Step::finished : Step::more;
  }

  // True once the stream ended exactly at the declared size with the
  // declared CRC-32.
  bool complete() const {
    return total_ == info_.uncompressed_size && fast_.inflater.crc() == info_.crc;
  }
  unsigned long long total() const { return total_; }

 private:
  bool take_input() {
    std::span<const char> view = fast_.reader.view(next_, left_);
    next_ += view.size();
    left_ -= view.size();
    input_ = {reinterpret_cast<const unsigned char*>(view.data()), view.size()};
    in_start_ = 0;
    return !input_.empty();
  }

  FastPath& fast_;
  const unz_file_info64& info_;
  unsigned long long next_;
  unsigned long long left_;
  std::span<const unsigned char> input_;
  std::size_t in_start_ = 0;
  unsigned long long total_ = 0;
};

// True for an entry that ISA-L may inflate: deflated, not encrypted, not
// empty (an empty entry's CRC is checked when it is closed, whatever became
// of its file).
bool suits_fast_path(const unz_file_info64& info) {
  return info.compression_method == Z_DEFLATED && (info.flag & 1) == 0 &&
         info.uncompressed_size > 0;
}

// Inflates the entry opened raw with ISA-L into `fd`, the file `target`.
// The bytes written when the stream ends exactly at the declared size with
// the declared CRC-32; -1 when a write failed (the cause noted); nullopt
// when zlib is to do the entry again from its start (whatever the file
// holds then is to be dropped).
std::optional<long long> inflate_entry_fast(unzFile archive, const unz_file_info64& info,
                                            FastPath& fast, int fd, const std::string& target) {
  FastEntry entry(archive, info, fast);
  std::span<char> block = transfer_buffer();
  auto* out = reinterpret_cast<unsigned char*>(block.data());
  std::size_t filled = 0;
  for (;;) {
    std::size_t produced = 0;
    FastEntry::Step step = entry.inflate(out + filled, block.size() - filled, produced);
    if (step == FastEntry::Step::failed) return std::nullopt;
    filled += produced;
    bool finished = step == FastEntry::Step::finished;
    if (filled == block.size() || (finished && filled > 0)) {
      // Written on after a short write, as the zlib path does: a full file
      // system is then named as the cause.
      if (write_all(fd, out, filled) < 0) {
        note_path_failure(target);
        return -1;
      }
      filled = 0;
    }
    if (finished) break;
  }
  if (!entry.complete()) return std::nullopt;
  return static_cast<long long>(entry.total());
}

// Writes the open entry's data to the file: with ISA-L when `fast` is
// given and the entry was opened raw for it, zlib doing the entry again
// when ISA-L does not take it; else with zlib. Bytes written, or -1 (the
// cause noted).
long long write_entry(unzFile archive, const unz_file_info64& info, FastPath* fast,
                      const ReplacementFile& file, const std::string& target) {
  if (fast) {
    std::optional<long long> written = inflate_entry_fast(archive, info, *fast, file.fd(), target);
    if (written) return *written;
    // Closing an entry opened raw checks nothing; it is opened again whole.
    unzCloseCurrentFile(archive);
    if (::ftruncate(file.fd(), 0) != 0 || ::lseek(file.fd(), 0, SEEK_SET) != 0) {
      note_path_failure(target);
      return -1;
    }
    if (unzOpenCurrentFile(archive) != UNZ_OK) {
      note_failure_cause("%s: the archive's entry cannot be read", target.c_str());
      return -1;
    }
  }
  return write_entry_data(archive, file.fd(), target);
}

// An entry without attribute fields keeps the mode, owner and group of the
// file it replaces; a new file gets the bits a plain creation would give.
int keep_attributes(const ReplacementFile& file) {
  struct stat old;
  if (::fstatat(file.directory(), file.name().c_str(), &old, AT_SYMLINK_NOFOLLOW) == 0 &&
      S_ISREG(old.st_mode))
    return apply_attributes(file.fd(), old.st_mode & 07777, old.st_uid, old.st_gid);
  mode_t mask = ::umask(0);
  ::umask(mask);
  return ::fchmod(file.fd(), 0755 & ~mask);
}

// What a worker's inflation of an entry came to.
enum class Ahead { done, failed, stopped };

// Hands the lane a failed piece for the current entry.
Ahead put_failed(PieceLane& lane) {
  if (lane.room().empty()) return Ahead::stopped;
  lane.put(0, PieceEnd::failed);
  return Ahead::failed;
}

// Inflates the entry opened raw with ISA-L into the lane's pieces, as
// inflate_entry_fast does into a file: done only when the stream ends
// exactly at the declared size with the declared CRC-32.
Ahead inflate_pieces_fast(unzFile archive, const unz_file_info64& info, FastPath& fast,
                          PieceLane& lane) {
  FastEntry entry(archive, info, fast);
  std::span<char> room = lane.room();
  if (room.empty()) return Ahead::stopped;
  std::size_t filled = 0;
  for (;;) {
    std::size_t produced = 0;
    auto* out = reinterpret_cast<unsigned char*>(room.data());
    FastEntry::Step step = entry.inflate(out + filled, room.size() - filled, produced);
    if (step == FastEntry::Step::failed) return put_failed(lane);
    filled += produced;
    if (step == FastEntry::Step::finished) {
      if (!entry.complete()) return put_failed(lane);
      lane.put(filled, PieceEnd::done);
      return Ahead::done;
    }
    if (filled == room.size()) {
      lane.put(filled, PieceEnd::none);
      room = lane.room();
      if (room.empty()) return Ahead::stopped;
      filled = 0;
    }
  }
}

// Inflates the entry opened for zlib into the lane's pieces, each a whole
// transfer block but the last, as write_entry_data writes them: done when
// the data end at the declared size and closing the entry finds their
// CRC-32 right.
Ahead inflate_pieces_zlib(unzFile archive, const unz_file_info64& info, PieceLane& lane) {
  std::span<char> room = lane.room();
  if (room.empty()) return Ahead::stopped;
  std::size_t filled = 0;
  unsigned long long total = 0;
  for (;;) {
    int got = unzReadCurrentFile(archive, room.data() + filled,
                                 static_cast<unsigned>(room.size() - filled));
    if (got < 0) return put_failed(lane);
    if (got == 0) break;
    filled += static_cast<std::size_t>(got);
    total += static_cast<unsigned long long>(got);
    if (filled == room.size()) {
      lane.put(filled, PieceEnd::none);
      room = lane.room();
      if (room.empty()) return Ahead::stopped;
      filled = 0;
    }
  }
  if (unzCloseCurrentFile(archive) != UNZ_OK || total != info.uncompressed_size)
    return put_failed(lane);
  lane.put(filled, PieceEnd::done);
  return Ahead::done;
}

// Inflates the current entry into the lane's pieces, the last marked done
// or failed (whatever failed is left to the writer, which does the entry
// again with zlib and says what is wrong with it).
Ahead inflate_entry_ahead(unzFile archive, FastPath* fast, PieceLane& lane) {
  unz_file_info64 info;
  if (unzGetCurrentFileInfo64(archive, &info, nullptr, 0, nullptr, 0, nullptr, 0) != UNZ_OK)
    return put_failed(lane);
  if (fast && suits_fast_path(info)) {
    int method = 0, level = 0;
    if (unzOpenCurrentFile2(archive, &method, &level, 1) == UNZ_OK) {
      Ahead outcome = inflate_pieces_fast(archive, info, *fast, lane);
      // Closing an entry opened raw checks nothing.
      unzCloseCurrentFile(archive);
      return outcome;
    }
  }
  if (unzOpenCurrentFile(archive) != UNZ_OK) return put_failed(lane);
  Ahead outcome = inflate_pieces_zlib(archive, info, lane);
  if (outcome != Ahead::done) unzCloseCurrentFile(archive);
  return outcome;
}

// A worker of the extraction: with an archive handle of its own, the
// entries numbered `worker`, `worker` + `workers`, ... in the archive's
// order, each inflated into pieces of its lane.
void inflate_entries_ahead(const std::string& path, bool with_isal, std::size_t worker,
                           std::size_t workers, PieceLane& lane) {
  OpenArchive archive(path, kWorkerReadBlockSize);
  if (!archive || unzGoToFirstFile(archive.get()) != UNZ_OK) return;
  std::unique_ptr<FastPath> fast;
  if (with_isal) fast = std::make_unique<FastPath>(archive.reader());
  for (std::size_t skip = worker;; skip = workers) {
    for (; skip > 0; --skip) {
      if (unzGoToNextFile(archive.get()) != UNZ_OK) return;
    }
    if (inflate_entry_ahead(archive.get(), fast.get(), lane) == Ahead::stopped) return;
  }
}

// Writes the pieces of an entry, from `piece` on, to the file `target`. A
// failed piece sends the entry to zlib on this thread, from its start
// (`reopened` then set: the entry is open in `archive`). Bytes written, or
// -1 (the cause noted).
long long write_pieces(unzFile archive, PieceLane& lane, Piece piece, const ReplacementFile& file,
                       const std::string& target, bool& reopened) {
  long long total = 0;
  for (;;) {
    if (piece.end == PieceEnd::failed) {
      lane.give_back();
      if (::ftruncate(file.fd(), 0) != 0 || ::lseek(file.fd(), 0, SEEK_SET) != 0) {
        note_path_failure(target);
        return -1;
      }
      if (unzOpenCurrentFile(archive) != UNZ_OK) {
        note_failure_cause("%s: the archive's entry cannot be read", target.c_str());
        return -1;
      }
      reopened = true;
      return write_entry_data(archive, file.fd(), target);
    }
    if (!piece.data.empty() && write_all(file.fd(), piece.data.data(), piece.data.size()) < 0) {
      note_path_failure(target);
      lane.give_back();
      return -1;
    }
    total += static_cast<long long>(piece.data.size());
    PieceEnd end = piece.end;
    lane.give_back();
    if (end == PieceEnd::done) return total;
    piece = lane.take();
  }
}

// The attributes, the write-back and the rename of an entry's file once its
// `written` bytes are in it (the entry closed). Bytes written, or -1 (the
// target unchanged, the cause noted).
long long finish_entry(ReplacementFile& file, long long written, const unz_file_info64& info,
                       const std::string& name, int has_attributes, mode_t mode, uid_t owner,
                       gid_t group, FileSystemSync& disks) {
  if (written == -1) return -1;
  // A stream that ends before the entry's recorded size never reaches the
  // reader's checksum: the file would be cut short without a word.
  if (static_cast<unsigned long long>(written) != info.uncompressed_size) {
    note_failure_cause("%s: the archive's data for it fail their checksum", name.c_str());
    return -1;
  }
  int attributes =
      has_attributes ? apply_attributes(file.fd(), mode, owner, group) : keep_attributes(file);
  start_write_back(file.fd(), written);
  if (attributes != 0 || disks.note(file.directory()) != 0 || file.commit() != 0) {
    note_path_failure(name);
    return -1;
  }
  return written;
}

// Extracts the current entry beneath the directory `root`: its data go to a
// new file beside the target, which gets its owner and mode and is then
// renamed over the target. With a pool, the data come inflated from the
// worker of entry number `job`, and only an entry the worker could not
// inflate is read here. Bytes written, or -1 (the target unchanged, the
// cause noted).
long long extract_entry(unzFile archive, int root, std::size_t destination_length,
                        FileSystemSync& disks, FastPath* fast, WorkerPool* pool, std::size_t job) {
  unz_file_info64 info;
  std::optional<std::string> name = current_entry_name(archive, info);
  if (!name || !fits_entry_path(name->size(), destination_length)) {
    note_failure_cause("an entry name cannot be read or is too long");
    return -1;
  }
  mode_t mode = 0;
  uid_t owner = 0;
  gid_t group = 0;
  int has_attributes = parse_entry_attributes(*name, mode, owner, group);
  if (!is_safe_entry_path(*name)) {
    note_failure_cause("%s: leads out of the installation", name->c_str());
    return -1;
  }
  if (pool) {
    PieceLane& lane = pool->lane_of(job);
    Piece piece = lane.take();
    if (piece.end != PieceEnd::failed) {
      ReplacementFile file(root, *name);
      if (!file.valid()) {
        note_path_failure(*name);
        return -1;
      }
      bool reopened = false;
      long long written = write_pieces(archive, lane, piece, file, *name, reopened);
      if (reopened && unzCloseCurrentFile(archive) != UNZ_OK) {
        note_failure_cause("%s: the archive's data for it fail their checksum", name->c_str());
        return -1;
      }
      return finish_entry(file, written, info, *name, has_attributes, mode, owner, group, disks);
    }
    // Nothing inflated: the entry is read here with zlib, which tells
    // what is wrong with it.
    lane.give_back();
    fast = nullptr;
  }
  // Opened raw for ISA-L; an entry that cannot be opened so is opened for
  // zlib, which tells what is wrong with it.
  if (fast && suits_fast_path(info)) {
    int method = 0, level = 0;
    if (unzOpenCurrentFile2(archive, &method, &level, 1) != UNZ_OK) fast = nullptr;
  } else {
    fast = nullptr;
  }
  if (!fast && unzOpenCurrentFile(archive) != UNZ_OK) {
    note_failure_cause("%s: the archive's entry cannot be read", name->c_str());
    return -1;
  }

  ReplacementFile file(root, *name);
  if (!file.valid()) note_path_failure(*name);
  long long written = file.valid() ? write_entry(archive, info, fast, file, *name) : -1;
  // Closing the entry after all its data were read checks their CRC.
  if (unzCloseCurrentFile(archive) != UNZ_OK) {
    note_failure_cause("%s: the archive's data for it fail their checksum", name->c_str());
    return -1;
  }
  return finish_entry(file, written, info, *name, has_attributes, mode, owner, group, disks);
}

// The directory part of a listed path ("" for the top).
std::string_view directory_of(std::string_view path) {
  std::size_t slash = path.rfind('/');
  return slash == std::string_view::npos ? std::string_view() : path.substr(0, slash);
}

// The distinct directories of the listed paths, as views into the list.
std::set<std::string_view> listed_directories(const FileList& list) {
  std::set<std::string_view> directories;
  for (std::size_t at = 0; at < list.size(); ++at) directories.insert(directory_of(list.view(at)));
  return directories;
}

// The names in `directory` (beneath `root`) that are temporary files of a
// replacement, whatever their target. 0, or -1 when the directory exists but
// cannot be read.
int find_replacement_leftovers(int root, std::string_view directory,
                               std::vector<std::string>& found) {
  UniqueFd where(open_directory_beneath(root, std::string(directory), false));
  if (!where) return errno == ENOENT ? 0 : -1;
  UniqueFd readable(::openat(where.get(), ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  UniqueDir entries(readable ? ::fdopendir(readable.get()) : nullptr);
  if (!entries) return -1;
  readable.release();
  while (const struct dirent* entry = ::readdir(entries.get())) {
    std::optional<Leftover> leftover = parse_leftover(entry->d_name);
    if (leftover && leftover->kind == TemporaryKind::replacement) found.push_back(entry->d_name);
  }
  return 0;
}

// True when the list names a file in `directory` whose temporary files are
// named like `leftover`.
bool lists_target_of(const FileList& list, std::string_view directory,
                     const std::string& leftover) {
  std::optional<Leftover> parsed = parse_leftover(leftover);
  for (const std::string& path : list) {
    std::string_view listed_directory = directory_of(path);
    if (listed_directory != directory) continue;
    std::string_view name =
        std::string_view(path).substr(listed_directory.empty() ? 0 : listed_directory.size() + 1);
    if (temporary_name_stem(std::string(name)) == parsed->stem) return true;
  }
  return false;
}

}  // namespace

FileList::FileList(std::initializer_list<std::string_view> paths) {
  for (std::string_view path : paths) push_back(path);
}

void FileList::push_back(std::string_view path) {
  places_.push_back(
      {static_cast<std::uint32_t>(text_.size()), static_cast<std::uint32_t>(path.size())});
  text_ += path;
}

void FileList::reverse() { std::ranges::reverse(places_); }

bool FileList::operator==(const FileList& other) const {
  if (size() != other.size()) return false;
  for (std::size_t at = 0; at < size(); ++at) {
    if (view(at) != other.view(at)) return false;
  }
  return true;
}

bool fits_entry_path(std::size_t first, std::size_t second) {
  return first + second + 3 <= kPathBufferSize;
}

std::optional<FileList> list_archive(const std::string& path, std::optional<std::string>* notes) {
  OpenArchive archive(path);
  if (!archive) return std::nullopt;
  if (notes) *notes = read_notes(archive.get());
  if (unzGoToFirstFile(archive.get()) != UNZ_OK) return std::nullopt;

  FileList list;
  // Sized once from the archive's own count (a forged count is only a hint).
  unz_global_info64 global;
  if (unzGetGlobalInfo64(archive.get(), &global) == UNZ_OK)
    list.reserve(std::min<ZPOS64_T>(global.number_entry, kMostReservedEntries));
  do {
    unz_file_info64 info;
    std::optional<std::string> name = current_entry_name(archive.get(), info);
    if (!name) return std::nullopt;
    list.push_back(std::string_view(*name).substr(0, name->find('%')));
  } while (unzGoToNextFile(archive.get()) == UNZ_OK);
  // The last entry of the archive comes first.
  list.reverse();
  return list;
}

std::optional<unsigned long long> archive_uncompressed_size(const std::string& path) {
  OpenArchive archive(path);
  if (!archive) return std::nullopt;
  if (unzGoToFirstFile(archive.get()) != UNZ_OK) return std::nullopt;
  unsigned long long total = 0;
  do {
    unz_file_info64 info;
    if (unzGetCurrentFileInfo64(archive.get(), &info, nullptr, 0, nullptr, 0, nullptr, 0) != UNZ_OK)
      return std::nullopt;
    // Sizes of a forged directory may add up past any disk: stay at the top.
    total = info.uncompressed_size > ~0ULL - total ? ~0ULL : total + info.uncompressed_size;
  } while (unzGoToNextFile(archive.get()) == UNZ_OK);
  return total;
}

bool is_safe_entry_path(const std::string& path) {
  if (path.starts_with('/')) return false;
  std::size_t start = 0;
  for (;;) {
    std::size_t slash = path.find('/', start);
    if (path.compare(start, slash - start, "..") == 0) return false;
    if (slash == std::string::npos) return true;
    start = slash + 1;
  }
}

std::optional<std::string> find_unsafe_path(const FileList& list) {
  for (const std::string& path : list) {
    if (!is_safe_entry_path(path)) return path;
  }
  return std::nullopt;
}

std::optional<std::string> find_escaping_path(const FileList& list, const std::string& directory) {
  UniqueFd root(::open(directory.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
  if (!root) return std::nullopt;
  for (const std::string& path : list) {
    if (leads_out_beneath(root.get(), path)) return path;
  }
  return std::nullopt;
}

int remove_extraction_leftovers(const FileList& list, const std::string& destination) {
  UniqueFd root(::open(destination.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
  if (!root) return -1;
  int result = 0;
  // Each directory is read once; what grows with the list is a view of each
  // directory's name, not a copy of every path.
  for (std::string_view directory : listed_directories(list)) {
    std::vector<std::string> leftovers;
    if (find_replacement_leftovers(root.get(), directory, leftovers) != 0) result = -1;
    if (leftovers.empty()) continue;
    UniqueFd where(open_directory_beneath(root.get(), std::string(directory), false));
    if (!where) {
      result = -1;
      continue;
    }
    for (const std::string& leftover : leftovers) {
      // Only the temporary files of a listed target: a name of the
      // installation that merely looks like one stays.
      if (!lists_target_of(list, directory, leftover)) continue;
      struct stat info;
      if (::fstatat(where.get(), leftover.c_str(), &info, AT_SYMLINK_NOFOLLOW) == 0 &&
          S_ISREG(info.st_mode) && ::unlinkat(where.get(), leftover.c_str(), 0) != 0)
        result = -1;
    }
  }
  return result;
}

int parse_entry_attributes(std::string& name, mode_t& mode, uid_t& owner, gid_t& group) {
  std::size_t first_separator = name.find('%');
  if (first_separator == std::string::npos) return 0;
  int present = first_separator > 0 ? 1 : 0;
  std::size_t start = first_separator + 1;
  for (int field = 2; start <= name.size(); ++field) {
    std::size_t end = std::min(name.find('%', start), name.size());
    std::string text = name.substr(start, end - start);
    if (!text.empty()) {
      present = 1;
      if (field == 2) mode = static_cast<mode_t>(std::strtol(text.c_str(), nullptr, 8)) & 07777;
      if (field == 3) owner = static_cast<uid_t>(std::strtol(text.c_str(), nullptr, 10));
      if (field == 4) group = static_cast<gid_t>(std::strtol(text.c_str(), nullptr, 10));
    }
    start = end + 1;
  }
  name.resize(first_separator);
  return present;
}

long long extract_archive(const std::string& path, const std::string& destination) {
  ArchiveShape shape;
  if (check_entry_headers(path, &shape) != 0) return -1;
  std::size_t workers =
      wanted_extraction_workers > 0
          ? wanted_extraction_workers
          : automatic_extraction_workers(shape.entries, shape.bytes, usable_cores());
  // With workers, this thread reads only the directory (and the rare entry
  // a worker could not inflate): the workers' small blocks serve it as well.
  OpenArchive archive(path, workers > 1 ? kWorkerReadBlockSize : kExtractionReadBlockSize);
  if (!archive || unzGoToFirstFile(archive.get()) != UNZ_OK) {
    note_failure_cause("%s: not a readable zip archive with entries", path.c_str());
    return -1;
  }
  UniqueFd root;
  if (make_dirs(destination, 0) == 0)
    root.reset(::open(destination.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
  if (!root) {
    note_path_failure(destination);
    return -1;
  }
  // The files are made durable all at once when the last is written: what
  // is recorded after the extraction (the revision reached) must not reach
  // the disk before them.
  FileSystemSync disks;
  bool with_isal = fast_inflate_wanted && FastInflater::available();
  // One core: every entry inflated here, as it is written. More: workers
  // inflate the entries ahead while this thread writes, renames and syncs
  // them one after the other, so that the files reach the disk in the same
  // order and through the same calls either way.
  std::unique_ptr<FastPath> fast;
  std::unique_ptr<WorkerPool> pool;
  if (workers > 1) {
    // This thread writes the workers' pieces: its own block would lie idle
    // beside them.
    release_transfer_buffer();
    pool = std::make_unique<WorkerPool>(
        workers, kPiecesAhead, transfer_block_size(),
        [&path, with_isal](std::size_t worker, std::size_t count, PieceLane& lane) {
          inflate_entries_ahead(path, with_isal, worker, count, lane);
        });
  } else if (with_isal) {
    fast = std::make_unique<FastPath>(archive.reader());
  }
  long long result = -1;
  std::size_t job = 0;
  do {
    result = extract_entry(archive.get(), root.get(), destination.size(), disks, fast.get(),
                           pool.get(), job++);
    if (result == -1) return -1;
  } while (unzGoToNextFile(archive.get()) == UNZ_OK);
  if (disks.sync() != 0) {
    note_path_failure(destination);
    return -1;
  }
  return result;
}

void set_fast_inflate(bool wanted) { fast_inflate_wanted = wanted; }

void set_extraction_workers(std::size_t workers) { wanted_extraction_workers = workers; }

std::size_t automatic_extraction_workers(unsigned long long entries, unsigned long long bytes,
                                         std::size_t cores) {
  constexpr unsigned long long kWorthyMeanEntry = 64 * 1024;
  if (entries == 0 || bytes / entries < kWorthyMeanEntry) return 1;
  return cores;
}
