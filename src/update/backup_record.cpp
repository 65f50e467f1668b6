/*
 * Turns a step's backup record into text and back, and moves whole backup directories in and out
 * of the one that a full image owns. Writing runs through BackupRecordWriter, which gathers
 * encoded lines in a buffer and passes them to a FileReplacement; its commit adds the end line and
 * puts the file in place. Reading takes the whole file, parses it line by line and gives a record
 * only when the end line closes the text. The search for a revision builds on that reader and
 * skips whatever it does not accept. Setting aside and restoring use paths relative to the working
 * directory, which must therefore be the installation.
 */
#include "update/backup_record.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <memory>

#include "base/file_io.h"
#include "base/unique_fd.h"

namespace {

// Compared as a whole line when a record is read, so changing a single character makes the records
// already on disk unreadable.
constexpr const char* kFirstLine = "scanner-update backup record 1";
constexpr const char* kHexDigits = "0123456789ABCDEF";
// A record is a few lines per file of one archive; anything larger is not one.
constexpr std::size_t kMaxRecordSize = 64 * 1024 * 1024;
// A record being written goes to its file in pieces of about this size; an
// item line is at most a key, a mode and an encoded path of 1024 bytes.
constexpr std::size_t kWriterBufferSize = 64 * 1024;
constexpr std::size_t kLongestItem = 16 + 3 * 1024;

// Lower-case digits are accepted too, although encode_record_path writes upper case only. -1 marks
// any other character.
int hex_value(char digit) {
  if (digit >= '0' && digit <= '9') return digit - '0';
  if (digit >= 'A' && digit <= 'F') return digit - 'A' + 10;
  if (digit >= 'a' && digit <= 'f') return digit - 'a' + 10;
  return -1;
}

void add_item(std::string& text, const char* key, const std::string& value) {
  text += key;
  text += ' ';
  text += encode_record_path(value);
  text += '\n';
}

// Shared by format_backup_record and the writer, so that both begin a record with the same bytes.
// The two optional lines appear only when their flag is set; a reader that finds none keeps the
// default of false.
void add_heading(std::string& text, const BackupRecord& heading) {
  text += kFirstLine;
  text += '\n';
  add_item(text, "from", heading.from);
  add_item(text, "to", heading.to);
  add_item(text, "archive", heading.archive);
  if (heading.full_image) add_item(text, "kind", "full-image");
  if (heading.without_current_revision) add_item(text, "current-revision", "none");
}

// Splits "key value" at the first space; the value is decoded.
bool split_item(const std::string& line, std::string& key, std::string& value) {
  // Spaces are not encoded, so only the first one separates: "saved a b.txt" gives the key "saved"
  // and the path "a b.txt".
  std::size_t space = line.find(' ');
  if (space == std::string::npos) return false;
  key = line.substr(0, space);
  std::optional<std::string> decoded = decode_record_path(line.substr(space + 1));
  if (!decoded) return false;
  value = std::move(*decoded);
  return true;
}

// The value of a mode line: the mode in octal, a space, the path.
std::string mode_value(const SavedMode& mode) {
  char octal[8];
  // The mask leaves the permission, set-id and sticky bits, at most four octal digits, so the text
  // and its terminator fit in the eight bytes.
  std::snprintf(octal, sizeof octal, "%04o", mode.mode & 07777);
  return std::string(octal) + " " + mode.path;
}

// The mode line's value read back; nullopt unless it is an octal mode of at
// most 07777 and a path.
std::optional<SavedMode> parse_mode_value(const std::string& value) {
  std::size_t space = value.find(' ');
  // At most five digits may precede the space, which also keeps the sum below from overflowing. An
  // empty mode or an empty path is refused.
  if (space == 0 || space == std::string::npos || space > 5 || space + 1 == value.size())
    return std::nullopt;
  unsigned mode = 0;
  for (std::size_t at = 0; at < space; ++at) {
    if (value[at] < '0' || value[at] > '7') return std::nullopt;
    // For "4755" the value goes 4, 39, 317, 2541, which is 04755.
    mode = mode * 8 + static_cast<unsigned>(value[at] - '0');
  }
  if (mode > 07777) return std::nullopt;
  return SavedMode{value.substr(space + 1), mode};
}

// The length of the item's line, a little more when the value has bytes to
// encode.
std::size_t item_length(const std::string& value) { return value.size() + 8; }

}  // namespace

std::vector<StepBackup> find_records_leading_to(const std::string& installation,
                                                const std::string& revision) {
  std::vector<StepBackup> found;
  const std::string backups = installation + "/" + kBackupDir;
  struct stat info;
  if (::lstat(backups.c_str(), &info) != 0 || !S_ISDIR(info.st_mode)) return found;
  std::unique_ptr<DIR, int (*)(DIR*)> listing(::opendir(backups.c_str()), ::closedir);
  if (!listing) return found;
  while (dirent* entry = ::readdir(listing.get())) {
    std::string name = entry->d_name;
    if (name == "." || name == "..") continue;
    std::string dir = std::string(kBackupDir) + "/" + name;
    std::string path = installation + "/" + dir;
    if (::lstat(path.c_str(), &info) != 0 || !S_ISDIR(info.st_mode)) continue;
    BackupRecord record;
    if (read_backup_record(path, record) != 1) continue;
    // The directory must be the one its own starting revision maps to, so a copied or renamed
    // backup directory is passed over even when its record is complete.
    if (record.to != revision || step_backup_dir(record.from) != dir) continue;
    found.push_back({dir, std::move(record)});
  }
  // readdir promises no order; sorting makes the result the same on every run.
  std::ranges::sort(found, {}, &StepBackup::dir);
  return found;
}

std::string encode_record_path(const std::string& path) {
  std::string encoded;
  for (char c : path) {
    unsigned char byte = static_cast<unsigned char>(c);
    // The test uses the unsigned byte: where char is signed, a UTF-8 byte would be negative, count
    // as below 0x20 and be escaped. A newline becomes "%0A" and "%" becomes "%25", so a path
    // cannot end its line early or be taken for an escape.
    if (byte < 0x20 || c == '%') {
      encoded += '%';
      encoded += kHexDigits[byte >> 4];
      encoded += kHexDigits[byte & 0xF];
    } else {
      encoded += c;
    }
  }
  return encoded;
}

std::optional<std::string> decode_record_path(const std::string& text) {
  std::string decoded;
  for (std::size_t at = 0; at < text.size(); ++at) {
    if (text[at] != '%') {
      decoded += text[at];
      continue;
    }
    // Both digits must be there: in "%4" the index at + 2 is 2, equal to the size, and the text is
    // refused.
    if (at + 2 >= text.size()) return std::nullopt;
    int high = hex_value(text[at + 1]);
    int low = hex_value(text[at + 2]);
    if (high < 0 || low < 0) return std::nullopt;
    decoded += static_cast<char>(high * 16 + low);
    at += 2;
  }
  return decoded;
}

std::string format_backup_record(const BackupRecord& record) {
  // Sized once: a record of tens of thousands of paths would otherwise
  // pass through copies of up to twice its size as it grows.
  std::size_t length =
      64 + item_length(record.from) + item_length(record.to) + item_length(record.archive);
  for (const std::string& path : record.saved) length += item_length(path);
  for (const std::string& path : record.added) length += item_length(path);
  std::string text;
  text.reserve(length);
  add_heading(text, record);
  for (const std::string& path : record.saved) add_item(text, "saved", path);
  for (const std::string& path : record.added) add_item(text, "added", path);
  // Mode lines are not counted in the reserved length; the string simply grows if they do not fit.
  for (const SavedMode& mode : record.modes) add_item(text, "mode", mode_value(mode));
  text += "end\n";
  return text;
}

std::optional<BackupRecord> parse_backup_record(const std::string& text) {
  BackupRecord record;
  bool first = true;
  std::size_t start = 0;
  while (start < text.size()) {
    std::size_t newline = text.find('\n', start);
    if (newline == std::string::npos) return std::nullopt;  // a cut last line
    std::string line = text.substr(start, newline - start);
    start = newline + 1;
    if (first) {
      if (line != kFirstLine) return std::nullopt;
      first = false;
      continue;
    }
    // Nothing may follow the end line.
    if (line == "end") {
      // The end line is tested before the split because it holds no space and would be refused
      // there as malformed.
      if (start != text.size()) return std::nullopt;
      return record;
    }
    std::string key;
    std::string value;
    // This comes before the key is looked at, so even a line with an unknown key must have a space
    // and a value that decodes.
    if (!split_item(line, key, value)) return std::nullopt;
    if (key == "from") {
      record.from = value;
    } else if (key == "to") {
      record.to = value;
    } else if (key == "archive") {
      record.archive = value;
    } else if (key == "kind") {
      record.full_image = value == "full-image";
    } else if (key == "current-revision") {
      record.without_current_revision = value == "none";
    } else if (key == "saved") {
      record.saved.push_back(value);
    } else if (key == "added") {
      record.added.push_back(value);
    } else if (key == "mode") {
      std::optional<SavedMode> mode = parse_mode_value(value);
      if (!mode) return std::nullopt;
      record.modes.push_back(std::move(*mode));
    }
    // Items of a later version of the format are passed over.
  }
  // Reached when the text runs out before an end line, which includes empty text.
  return std::nullopt;
}

int read_backup_record(const std::string& backup_dir, BackupRecord& record) {
  std::string path = backup_record_path(backup_dir);
  std::string text;
  // Only a missing file counts as no record; any other failure, such as a symbolic link in its
  // place, gives -1. The caller's record is assigned only when the result is 1.
  if (read_whole_file(path, kMaxRecordSize, text, O_NOFOLLOW) != 0) return errno == ENOENT ? 0 : -1;
  std::optional<BackupRecord> parsed = parse_backup_record(text);
  if (!parsed) return -1;
  record = std::move(*parsed);
  return 1;
}

int write_backup_record(const std::string& backup_dir, const BackupRecord& record) {
  // The order of lines here must stay that of format_backup_record, as both are to give the same
  // text.
  BackupRecordWriter writer(backup_dir, record);
  for (const std::string& path : record.saved) writer.add("saved", path);
  for (const std::string& path : record.added) writer.add("added", path);
  for (const SavedMode& mode : record.modes) writer.add_mode(mode);
  return writer.commit();
}

BackupRecordWriter::BackupRecordWriter(const std::string& backup_dir, const BackupRecord& heading)
    : file_(backup_record_path(backup_dir), TemporaryKind::partial_copy) {
  buffer_.reserve(kWriterBufferSize);
  add_heading(buffer_, heading);
}

void BackupRecordWriter::add(const char* key, const std::string& path) {
  add_item(buffer_, key, path);
  // Flushing at 65536 - 3088 = 62448 bytes leaves room for one more longest item, so the buffer
  // stays within its reserved size. The result is not needed here: failed_ remembers a failure
  // until commit.
  if (buffer_.size() >= kWriterBufferSize - kLongestItem) flush();
}

void BackupRecordWriter::add_mode(const SavedMode& mode) { add("mode", mode_value(mode)); }

std::optional<unsigned> recorded_mode(const BackupRecord& record, const std::string& path) {
  for (const SavedMode& mode : record.modes)
    if (mode.path == path) return mode.mode;
  return std::nullopt;
}

int BackupRecordWriter::flush() {
  // After one failed append nothing more is written, since later lines would follow a gap. The
  // buffer is emptied all the same, so it does not grow while the caller goes on adding.
  if (!failed_ && file_.append(buffer_.data(), buffer_.size()) != 0) failed_ = true;
  buffer_.clear();
  return failed_ ? -1 : 0;
}

int BackupRecordWriter::commit() {
  buffer_ += "end\n";
  // A failure in any earlier flush shows up here and stops the record from being put in place.
  if (flush() != 0) return -1;
  return file_.commit();
}

namespace {

// The names in `directory` but "." and "..", and `except`. 0, or -1 (errno;
// a directory that is not there gives none).
int entry_names(const std::string& directory, const std::string& except,
                std::vector<std::string>& names) {
  // The names are collected before anything is renamed, so the callers do not change a directory
  // while it is being read.
  UniqueDir dir(::opendir(directory.c_str()));
  if (!dir) return errno == ENOENT ? 0 : -1;
  while (dirent* entry = ::readdir(dir.get())) {
    const std::string name = entry->d_name;
    if (name != "." && name != ".." && name != except) names.push_back(name);
  }
  return 0;
}

}  // namespace

int set_aside_earlier_backups(const std::string& backup_dir) {
  const std::string own = backup_dir.substr(backup_dir.rfind('/') + 1);
  std::vector<std::string> names;
  if (entry_names(kBackupDir, own, names) != 0) return -1;
  // With nothing to move, no directory for earlier backups is created.
  if (names.empty()) return 0;
  const std::string earlier = backup_dir + "/" + kEarlierBackupsName;
  for (const std::string& directory : {backup_dir, earlier}) {
    // The parent comes first in the list, as the second directory lies inside it. An existing one
    // is accepted, so a rerun carries on with the entries still left in backup/.
    if (::mkdir(directory.c_str(), 0700) != 0 && errno != EEXIST) return -1;
  }
  for (const std::string& name : names) {
    const std::string from = std::string(kBackupDir) + "/" + name;
    if (std::rename(from.c_str(), (earlier + "/" + name).c_str()) != 0) return -1;
  }
  if (sync_directory(earlier) != 0 || sync_directory(kBackupDir) != 0) return -1;
  return 0;
}

int restore_earlier_backups(const std::string& backup_dir) {
  const std::string earlier = backup_dir + "/" + kEarlierBackupsName;
  std::vector<std::string> names;
  if (entry_names(earlier, "", names) != 0) return -1;
  struct stat info;
  // entry_names gives no names both for a missing and for an empty directory. An empty one is left
  // when a run ended after the last rename, and still has to be removed below.
  if (names.empty() && ::lstat(earlier.c_str(), &info) != 0) return 0;
  for (const std::string& name : names) {
    const std::string to = std::string(kBackupDir) + "/" + name;
    // rename would silently replace a file or an empty directory of that name, hence the check
    // first. Entries moved before the clash stay moved.
    if (::lstat(to.c_str(), &info) == 0) {
      errno = EEXIST;
      return -1;
    }
    if (std::rename((earlier + "/" + name).c_str(), to.c_str()) != 0) return -1;
  }
  if (sync_directory(kBackupDir) != 0) return -1;
  // rmdir removes only an empty directory, so an entry still inside makes this fail instead of
  // being lost.
  if (::rmdir(earlier.c_str()) != 0 && errno != ENOENT) return -1;
  return sync_directory(backup_dir);
}
