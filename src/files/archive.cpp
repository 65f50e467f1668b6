#include "files/archive.h"

#include <fcntl.h>
#include <minizip/unzip.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <span>

#include "files/beneath.h"
#include "files/file_helpers.h"
#include "files/transfer_buffer.h"
#include "files/unique_fd.h"

namespace {

constexpr std::size_t kPathBufferSize = 1024;
constexpr std::size_t kNotesBufferSize = kMaxNotesLength + 1;

// Opens the archive close-on-exec, like every descriptor of the updater.
voidpf ZCALLBACK open_archive_file(voidpf, const char* filename, int) {
  return std::fopen(filename, "rbe");
}

struct ArchiveCloser {
  void operator()(void* archive) const { unzClose(archive); }
};
using UniqueArchive = std::unique_ptr<void, ArchiveCloser>;

UniqueArchive open_archive(const std::string& path) {
  zlib_filefunc_def functions;
  fill_fopen_filefunc(&functions);
  functions.zopen_file = open_archive_file;
  return UniqueArchive(unzOpen2(path.c_str(), &functions));
}

// The whole name of the current entry, or nullopt when it cannot be read or
// does not fit the name buffer with its terminator.
std::optional<std::string> current_entry_name(unzFile archive) {
  unz_file_info info;
  char name[kPathBufferSize];
  if (unzGetCurrentFileInfo(archive, &info, name, sizeof name, nullptr, 0, nullptr, 0) != UNZ_OK)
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

// True when "%s/%s" of the two lengths fits a path buffer.
bool fits_path(std::size_t first, std::size_t second) {
  return first + second + 3 <= kPathBufferSize;
}

// Copies the open regular file `source` to the new file `to` (parents
// created), giving the copy the permission bits of the original from its
// creation on, so that a private file is never readable through its copy.
int save_copy(int source, const std::string& to) {
  struct stat info;
  if (::fstat(source, &info) != 0) return -1;
  if (make_dirs(to, 1) != 0) return -1;
  mode_t bits = info.st_mode & 0777;
  UniqueFd copy(::open(to.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, bits & 0700));
  if (!copy) return -1;
  if (::fchmod(copy.get(), bits) != 0) return -1;
  if (copy_fd(source, copy.get(), -1, 0) != static_cast<long long>(info.st_size)) return -1;
  return 0;
}

// Opens `path` for reading: beneath the directory `root` when relative,
// beneath "/" when absolute.
int open_source(const std::string& root, const std::string& path) {
  bool absolute = path.starts_with('/');
  UniqueFd directory(::open(absolute ? "/" : root.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
  if (!directory) return -1;
  return open_regular_beneath(directory.get(), absolute ? path.substr(1) : path);
}

// Saves `name` of the directory `root` as `backup` unless a copy is there
// already. Only a regular file is saved; one reached through a symbolic link
// that leads out of `root` fails the backup.
int save_once(const std::string& root, const std::string& name, const std::string& backup) {
  UniqueFd source(open_source(root, name));
  if (!source) {
    bool not_there = errno == ENOENT || errno == ENOTDIR || errno == EINVAL;
    return not_there ? 0 : -1;
  }
  if (is_file(backup)) return 0;
  return save_copy(source.get(), backup);
}

// Owner and group first: changing the owner clears set-id bits, which the
// mode set afterwards then gives back.
int apply_attributes(int fd, mode_t mode, uid_t owner, gid_t group) {
  if (::fchown(fd, owner, group) != 0) return -1;
  if (::fchmod(fd, mode) != 0) return -1;
  return 0;
}

// Copies the open entry's data to `fd`. Bytes written, or -1.
long long write_entry_data(unzFile archive, int fd) {
  // The data are inflated straight into the large transfer buffer: one
  // write per block of the entry.
  std::span<char> block = transfer_buffer();
  char* data = block.data();
  long long total = 0;
  for (;;) {
    int got = unzReadCurrentFile(archive, data, static_cast<unsigned>(block.size()));
    if (got < 0) return -1;
    if (got == 0) return total;
    if (::write(fd, data, static_cast<std::size_t>(got)) != got) return -1;
    total += got;
  }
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

// Extracts the current entry beneath the directory `root`: its data go to a
// new file beside the target, which gets its owner and mode and is then
// renamed over the target. Bytes written, or -1 (the target unchanged).
long long extract_entry(unzFile archive, int root, std::size_t destination_length) {
  std::optional<std::string> name = current_entry_name(archive);
  if (!name || !fits_path(name->size(), destination_length)) return -1;
  mode_t mode = 0;
  uid_t owner = 0;
  gid_t group = 0;
  int has_attributes = parse_entry_attributes(*name, mode, owner, group);
  if (!is_safe_entry_path(*name)) return -1;
  if (unzOpenCurrentFile(archive) != UNZ_OK) return -1;

  ReplacementFile file(root, *name);
  long long written = file.valid() ? write_entry_data(archive, file.fd()) : -1;
  // Closing the entry after all its data were read checks their CRC.
  if (unzCloseCurrentFile(archive) != UNZ_OK || written == -1) return -1;
  int attributes =
      has_attributes ? apply_attributes(file.fd(), mode, owner, group) : keep_attributes(file);
  if (attributes != 0 || file.commit() != 0) return -1;
  return written;
}

}  // namespace

std::optional<FileList> list_archive(const std::string& path, std::optional<std::string>* notes) {
  UniqueArchive archive = open_archive(path);
  if (!archive) return std::nullopt;
  if (notes) *notes = read_notes(archive.get());
  if (unzGoToFirstFile(archive.get()) != UNZ_OK) return std::nullopt;

  FileList list;
  do {
    std::optional<std::string> name = current_entry_name(archive.get());
    if (!name) return std::nullopt;
    list.push_back(name->substr(0, name->find('%')));
  } while (unzGoToNextFile(archive.get()) == UNZ_OK);
  // The last entry of the archive comes first.
  return FileList(list.rbegin(), list.rend());
}

std::optional<unsigned long long> archive_uncompressed_size(const std::string& path) {
  UniqueArchive archive = open_archive(path);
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

int backup_files(const FileList& list, const std::string& installed_dir,
                 const std::string& backup_dir) {
  std::size_t longer = std::max(installed_dir.size(), backup_dir.size());
  for (const std::string& name : list) {
    if (!fits_path(name.size(), longer) || !is_safe_entry_path(name)) return -1;
    if (save_once(installed_dir, name, backup_dir + "/" + name) != 0) return -1;
  }
  return 0;
}

int backup_file(const std::string& path, const std::string& backup_dir) {
  std::size_t slash = path.rfind('/');
  std::string base = slash == std::string::npos ? path : path.substr(slash + 1);
  if (!fits_path(base.size(), backup_dir.size())) return -1;
  return save_once(".", path, backup_dir + "/" + base);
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
  UniqueArchive archive = open_archive(path);
  if (!archive) return -1;
  if (unzGoToFirstFile(archive.get()) != UNZ_OK) return -1;
  if (make_dirs(destination, 0) != 0) return -1;
  UniqueFd root(::open(destination.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
  if (!root) return -1;
  long long result = -1;
  do {
    result = extract_entry(archive.get(), root.get(), destination.size());
    if (result == -1) return -1;
  } while (unzGoToNextFile(archive.get()) == UNZ_OK);
  return result;
}
