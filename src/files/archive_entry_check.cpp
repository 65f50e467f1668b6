/*
 * Walks the central directory of an archive with minizip and judges entry by entry whether an
 * installation can take it. Both public walks open the archive through CheckedArchive, fetch the
 * current name and header with entry_header and apply entry_header_fault. check_entry_headers
 * stops at the first fault and notes it as the failure cause; archive_faults collects faults as
 * text and also reads the data. minizip keeps the current entry inside the handle, so the helpers
 * act on whichever entry the walk last moved to.
 */
#include "files/archive_entry_check.h"

#include <minizip/unzip.h>

#include <memory>
#include <span>

#include "files/archive.h"
#include "files/archive_reader.h"
#include "files/transfer_buffer.h"
#include "report/failure_cause.h"

namespace {

constexpr unsigned kStored = 0;
constexpr unsigned kDeflate = 8;
// Bit 0 of the entry's flags; other bits pass, so flags of 0x8 (sizes written after the data) are
// no fault.
constexpr unsigned kEncryptedFlag = 1;
// Includes the terminating null: a name of 1023 bytes fits, one of 1024 is refused by
// entry_header.
constexpr std::size_t kNameBufferSize = 1024;

struct ArchiveCloser {
  void operator()(void* archive) const { unzClose(archive); }
};

// An archive open for minizip through its own block cache; the reader is
// declared first, so the archive is closed before it goes.
struct CheckedArchive {
  explicit CheckedArchive(const std::string& path) : reader(std::make_unique<ArchiveReader>()) {
    zlib_filefunc64_def functions = reader->functions();
    // minizip copies the function table, so a local one will do. A failed open leaves the handle
    // null, which callers must test before using it.
    handle.reset(unzOpen2_64(path.c_str(), &functions));
  }
  std::unique_ptr<ArchiveReader> reader;
  std::unique_ptr<void, ArchiveCloser> handle;
};

// The current entry's whole name and header, or nullopt when they cannot be
// read or the name does not fit.
std::optional<std::string> entry_header(unzFile archive, unz_file_info64& info) {
  char name[kNameBufferSize];
  // size_filename is the full length even when minizip cut the name to the buffer, so comparing it
  // catches a truncated name.
  if (unzGetCurrentFileInfo64(archive, &info, name, sizeof name, nullptr, 0, nullptr, 0) !=
          UNZ_OK ||
      info.size_filename >= sizeof name)
    return std::nullopt;
  return std::string(name, info.size_filename);
}

// What reading the current entry's data whole finds wrong, or nullopt.
std::optional<std::string> data_fault(unzFile archive) {
  if (unzOpenCurrentFile(archive) != UNZ_OK) return "its data cannot be read";
  std::span<char> block = transfer_buffer();
  int got;
  // The bytes are thrown away, but the loop must run to the end: minizip compares the CRC-32 on
  // closing, and only when the whole entry was read.
  while ((got = unzReadCurrentFile(archive, block.data(), static_cast<unsigned>(block.size()))) >
         0) {
  }
  // Closed before any result is judged, so that a read error doesn't leave the entry open.
  int closed = unzCloseCurrentFile(archive);
  if (got < 0) return "its data are damaged (zip error " + std::to_string(got) + ")";
  if (closed == UNZ_CRCERROR) return "its data fail their CRC-32 checksum";
  if (closed != UNZ_OK) return "its data cannot be read";
  return std::nullopt;
}

// The faults of the current entry named `name` as an installation reads it.
void add_entry_faults(unzFile archive, const std::string& name, const unz_file_info64& info,
                      std::vector<std::string>& faults) {
  auto add = [&](const std::string& fault) { faults.push_back("entry " + name + ": " + fault); };
  std::optional<std::string> header = entry_header_fault(
      name, static_cast<unsigned>(info.compression_method), static_cast<unsigned>(info.flag));
  if (header) add(*header);
  // The attribute fields are cut first: "docs/%755%0%0" gives "docs/", whose final slash the whole
  // name would hide.
  std::string path = name.substr(0, name.find('%'));
  if (path.ends_with('/')) add("a directory entry, which installations refuse");
  if (!is_safe_entry_path(path)) add("leads out of the installation");
  // Data under a refused header are not read, while a directory entry or an escaping path still
  // has its data checked; one entry can thus add several faults.
  if (header) return;
  if (std::optional<std::string> data = data_fault(archive)) add(*data);
}

}  // namespace

// Serves the wording of messages only: a method with a name here, such as 9, is still refused by
// entry_header_fault.
const char* compression_method_name(unsigned method) {
  switch (method) {
    case 0:
      return "stored";
    case 1:
      return "shrink";
    case 2:
    case 3:
    case 4:
    case 5:
      return "reduce";
    case 6:
      return "implode";
    case 8:
      return "deflate";
    case 9:
      return "deflate64";
    case 10:
      return "PKWARE implode";
    case 12:
      return "bzip2";
    case 14:
      return "lzma";
    case 16:
      return "IBM z/OS CMPSC";
    case 18:
      return "IBM TERSE";
    case 19:
      return "IBM LZ77";
    case 20:
    case 93:
      return "zstd";
    case 94:
      return "mp3";
    case 95:
      return "xz";
    case 96:
      return "jpeg";
    case 97:
      return "WavPack";
    case 98:
      return "PPMd";
    case 99:
      return "AES encryption";
    default:
      return "unknown";
  }
}

// The first fault found wins, in the order name, method, encryption: method 99 with flag 1 is
// reported as a compression method, not as encrypted.
std::optional<std::string> entry_header_fault(std::string_view name, unsigned method,
                                              unsigned flags) {
  if (name.find('\\') != std::string_view::npos)
    return std::string("its name holds a backslash, which installations do not take for a path");
  if (method != kStored && method != kDeflate) {
    return std::string("compressed with ") + compression_method_name(method) + " (method " +
           std::to_string(method) + "), which installations do not read";
  }
  if ((flags & kEncryptedFlag) != 0)
    return std::string("encrypted, which installations do not read");
  return std::nullopt;
}

int check_entry_headers(const std::string& path, ArchiveShape* shape) {
  CheckedArchive archive(path);
  unzFile handle = archive.handle.get();
  if (!handle || unzGoToFirstFile(handle) != UNZ_OK) {
    note_failure_cause("%s: not a readable zip archive with entries", path.c_str());
    return -1;
  }
  do {
    unz_file_info64 info;
    std::optional<std::string> name = entry_header(handle, info);
    if (!name) {
      note_failure_cause("an entry name cannot be read or is too long");
      return -1;
    }
    std::optional<std::string> fault = entry_header_fault(
        *name, static_cast<unsigned>(info.compression_method), static_cast<unsigned>(info.flag));
    if (fault) {
      note_failure_cause("%s: %s", name->c_str(), fault->c_str());
      return -1;
    }
    if (shape) {
      // Adds to what the caller passed in, so the shape has to start at zero; after a refusal it
      // holds just the entries before the refused one.
      ++shape->entries;
      shape->bytes += info.uncompressed_size;
    }
  } while (unzGoToNextFile(handle) == UNZ_OK);
  return 0;
}

std::vector<std::string> archive_faults(const std::string& path) {
  std::vector<std::string> faults;
  CheckedArchive archive(path);
  unzFile handle = archive.handle.get();
  if (!handle || unzGoToFirstFile(handle) != UNZ_OK) {
    faults.push_back("not a readable zip archive with entries");
    return faults;
  }
  bool tagged = false;
  // Declared outside the loop because its last value tells a normal end of the list from a failed
  // step.
  int next = UNZ_OK;
  for (; next == UNZ_OK; next = unzGoToNextFile(handle)) {
    unz_file_info64 info;
    std::optional<std::string> name = entry_header(handle, info);
    if (!name) {
      faults.push_back("an entry name cannot be read or is too long");
      // Ends the whole check, so the faults found so far are returned without a verdict on the
      // platform tag.
      return faults;
    }
    // Compared without attribute fields, so "linux%644%0%0" counts as the tag; once found, it
    // stays found.
    tagged = tagged || name->substr(0, name->find('%')) == kPlatformTag;
    add_entry_faults(handle, *name, info, faults);
  }
  if (next != UNZ_END_OF_LIST_OF_FILE)
    faults.push_back("its central directory cannot be read whole");
  if (!tagged) {
    faults.push_back(std::string("no entry is named \"") + kPlatformTag +
                     "\": installations refuse it as not for their platform");
  }
  return faults;
}
