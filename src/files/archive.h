// Everything done with an update archive's contents: the list of the paths
// it brings (with its notes, the archive comment), the checks of those
// paths, and the extraction of its entries with the permission bits, owner
// and group that each entry name carries ("path%mode%owner%group"). The
// backup of the installed files an archive replaces is in
// files/backup_copy.h. Nothing here prints a message; callers report
// failures in their own words.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <initializer_list>
#include <iterator>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

// The paths of an archive's entries (the text before any "%" of each entry
// name), the last entry of the archive first. A step may bring tens of
// thousands of files, so the paths are held in one text with the place of
// each (their own bytes and 8 more a path) rather than as a string each;
// a path is handed out as a string of its own, or viewed in place.
class FileList {
 public:
  class Iterator {
   public:
    using iterator_concept = std::forward_iterator_tag;
    using iterator_category = std::forward_iterator_tag;
    using value_type = std::string;
    using difference_type = std::ptrdiff_t;
    using reference = std::string;

    Iterator() = default;
    Iterator(const FileList* list, std::size_t at) : list_(list), at_(at) {}
    std::string operator*() const { return (*list_)[at_]; }
    Iterator& operator++() {
      ++at_;
      return *this;
    }
    Iterator operator++(int) {
      Iterator before = *this;
      ++at_;
      return before;
    }
    bool operator==(const Iterator& other) const { return at_ == other.at_; }

   private:
    const FileList* list_ = nullptr;
    std::size_t at_ = 0;
  };

  FileList() = default;
  FileList(std::initializer_list<std::string_view> paths);

  void push_back(std::string_view path);
  // Room for `count` paths (their places only).
  void reserve(std::size_t count) { places_.reserve(count); }
  // The paths in the opposite order.
  void reverse();

  std::size_t size() const { return places_.size(); }
  bool empty() const { return places_.empty(); }
  std::string_view view(std::size_t at) const {
    return std::string_view(text_).substr(places_[at].start, places_[at].length);
  }
  std::string operator[](std::size_t at) const { return std::string(view(at)); }
  std::string back() const { return (*this)[size() - 1]; }
  Iterator begin() const { return Iterator(this, 0); }
  Iterator end() const { return Iterator(this, size()); }
  bool operator==(const FileList& other) const;

 private:
  struct Place {
    std::uint32_t start;
    std::uint32_t length;
  };
  std::string text_;
  std::vector<Place> places_;
};

// The notes are at most this many bytes of the archive comment.
constexpr std::size_t kMaxNotesLength = 16383;

// Reads the entry paths of the archive at `path`. When `notes` is given it
// receives the archive comment (cut to kMaxNotesLength), or nullopt when the
// comment is empty or cannot be read. Nothing when the archive cannot be
// opened, has no entries, or an entry name cannot be read whole.
std::optional<FileList> list_archive(const std::string& path, std::optional<std::string>* notes);

// The sum of the uncompressed sizes that the archive's entries declare (the
// extraction never writes more of an entry than its declared size), or
// nullopt when the archive cannot be read.
std::optional<unsigned long long> archive_uncompressed_size(const std::string& path);

// True when `path` stays below the directory it is joined to: not absolute
// and without a ".." component.
bool is_safe_entry_path(const std::string& path);

// True when "<first>/<second>" of paths of these lengths fits the path
// buffer of 1024 bytes that limits installed paths.
bool fits_entry_path(std::size_t first, std::size_t second);

// The first listed path that is_safe_entry_path refuses, or nullopt.
std::optional<std::string> find_unsafe_path(const FileList& list);

// The first listed path that, resolved beneath `directory` as far as it
// exists, leads out of it through a symbolic link; nullopt when none does
// (or the directory cannot be opened: the later steps then fail).
std::optional<std::string> find_escaping_path(const FileList& list, const std::string& directory);

// Removes, beneath `destination`, the temporary files that an extraction of
// the listed paths killed half-way left beside their targets. 0, or -1 when
// a directory could not be read or a file could not go.
int remove_extraction_leftovers(const FileList& list, const std::string& destination);

// Splits an entry name at its "%" fields: `name` keeps only the path; mode
// (octal), owner and group (decimal) are set from fields 2 to 4, each 0
// when empty. 1 when the name carries attribute fields, else 0 (a plain
// name, which leaves the file's mode and owner alone).
int parse_entry_attributes(std::string& name, mode_t& mode, uid_t& owner, gid_t& group);

// Writes every entry of the archive beneath `destination`, never through a
// symbolic link that leads out of it. Each file is written under a temporary
// name beside its target, given its owner and mode, and renamed over the
// target, which is therefore always either the old or the new file. Where
// the process may use more than one core, a pool of workers (one a core,
// files/worker_pool.h) inflates the next entries ahead, each into a few
// buffers of its own, while the calling thread writes, renames and syncs
// the files in the archive's order exactly as on one core; an entry a
// worker cannot inflate is read again on the calling thread with zlib,
// which says what is wrong with it. When
// every entry is written, the files are on disk (their file systems synced
// once) before it returns. -1 on failure (an unsafe path, a directory
// entry, damaged data, a failed chmod/chown, write or sync; earlier entries
// stay written), else 0 or more.
long long extract_archive(const std::string& path, const std::string& destination);

// Whether extract_archive inflates entries with ISA-L first (the default,
// in a build with it; files/fast_inflate.h) or with zlib alone, so that the
// two can be compared on the same archives.
void set_fast_inflate(bool wanted);

// How many workers extract_archive inflates with: 1 inflates every entry on
// the calling thread; 0 (the default) as automatic_extraction_workers says.
void set_extraction_workers(std::size_t workers);

// The workers of an extraction by default: one a core the process may use
// (`cores`), for an archive whose `entries` average 64 KiB or more of the
// `bytes` they hold inflated;
// 1 otherwise. Handing an entry to a worker and its pieces back costs a few
// wake-ups of both threads, and for thousands of files of a few KiB that is
// more than inflating them on the writing thread (bench/README.md).
std::size_t automatic_extraction_workers(unsigned long long entries, unsigned long long bytes,
                                         std::size_t cores);
