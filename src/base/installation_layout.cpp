#include "base/installation_layout.h"

#include <sys/random.h>
#include <unistd.h>

#include <cstdlib>

#include "base/utf8.h"

namespace {

constexpr std::string_view kReplacementMark = ".tmp";
constexpr std::string_view kPartialCopyMark = "%part";
constexpr std::string_view kRestoreMark = "%rollback";
constexpr std::string_view kKeptPartMark = "%kept";
constexpr std::size_t kDigestHexLength = 64;

bool is_hex_digest(std::string_view text) {
  if (text.size() != kDigestHexLength) return false;
  for (char c : text) {
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  }
  return true;
}
constexpr std::size_t kRandomLength = 6;

bool is_letter_or_digit(char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9');
}

// Random bytes for the names of a thread, read from the kernel for many
// names at once: an install names a temporary file for each of thousands of
// files, and one read a name was a tenth of the calls of a small one.
class RandomBytes {
 public:
  unsigned char next() {
    if (used_ == sizeof bytes_) refill();
    return bytes_[used_++];
  }

 private:
  void refill() {
    if (::getrandom(bytes_, sizeof bytes_, 0) != static_cast<ssize_t>(sizeof bytes_)) {
      for (unsigned char& byte : bytes_)
        byte = static_cast<unsigned char>(::getpid() + std::rand());
    }
    used_ = 0;
  }

  unsigned char bytes_[64 * kRandomLength];
  std::size_t used_ = sizeof bytes_;
};

// Six random characters: the name only has to be hard to guess ahead, as
// O_EXCL already keeps it from being taken over.
std::string random_name_characters() {
  static constexpr char kAlphabet[] =
      "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789";
  thread_local RandomBytes random;
  std::string characters;
  for (std::size_t i = 0; i < kRandomLength; ++i)
    characters += kAlphabet[random.next() % (sizeof kAlphabet - 1)];
  return characters;
}

// The stem of `name` when it ends in `mark` followed by six letters or
// digits, after a stem of at least one character.
std::optional<std::string_view> stem_before_random(std::string_view name, std::string_view mark) {
  if (name.size() <= mark.size() + kRandomLength) return std::nullopt;
  std::size_t stem_length = name.size() - mark.size() - kRandomLength;
  if (name.substr(stem_length, mark.size()) != mark) return std::nullopt;
  for (char c : name.substr(stem_length + mark.size())) {
    if (!is_letter_or_digit(c)) return std::nullopt;
  }
  return name.substr(0, stem_length);
}

// The stem of `name` when it ends in `mark` after a stem of at least one
// character.
std::optional<std::string_view> stem_before(std::string_view name, std::string_view mark) {
  if (name.size() <= mark.size() || !name.ends_with(mark)) return std::nullopt;
  return name.substr(0, name.size() - mark.size());
}

}  // namespace

bool is_installation_own_path(std::string_view path) {
  const std::size_t slash = path.find('/');
  const std::string_view top = path.substr(0, slash);
  for (const char* dir : {kTemporaryDir, kBackupDir, kTrustedKeysDir}) {
    if (top == dir) return true;
  }
  if (slash != std::string_view::npos) return false;
  for (const char* name :
       {kCurrentRevisionFile, kProgressFile, kIndexFile, kIndexSignatureName, kLockFile,
        kRollbackMarker, kViewerStateFile, kNotesLog, kHoldFile, kCheckDueFile}) {
    if (path == name) return true;
  }
  for (const char* program : kInstallationPrograms) {
    if (path == program) return true;
  }
  // A revision file killed before its rename, and the logs kept at the top.
  if (auto leftover = parse_leftover(path); leftover) return true;
  return path.ends_with(".log");
}

std::string step_directory_name(const std::string& revision) {
  // Cut where a character ends: a name with half a character is no UTF-8,
  // and every report that shows it would have to mend it.
  return revision.substr(0, utf8_cut(revision, kStepDirectoryNameLength));
}

std::string step_backup_dir(const std::string& from) {
  return std::string(kBackupDir) + "/" + step_directory_name(from);
}

std::string step_temporary_dir(const std::string& to) {
  return std::string(kTemporaryDir) + "/" + step_directory_name(to);
}

std::string backup_record_path(const std::string& backup_dir) {
  return backup_dir + "/" + kBackupRecordName;
}

std::string step_archive_path(const std::string& to) {
  return step_temporary_dir(to) + "/" + kStepArchiveName;
}

bool is_step_scratch(std::string_view name) {
  return name == kStepArchiveName || parse_leftover(name).has_value();
}

std::string kept_part_path(const std::string& digest_hex) {
  return std::string(kTemporaryDir) + "/" + temporary_name(digest_hex, TemporaryKind::kept_part);
}

std::string temporary_name_stem(const std::string& name) {
  return name.substr(0, kTemporaryStemLength);
}

std::string temporary_name(const std::string& name, TemporaryKind kind) {
  std::string stem = temporary_name_stem(name);
  switch (kind) {
    case TemporaryKind::replacement:
      return stem + std::string(kReplacementMark) + random_name_characters();
    case TemporaryKind::partial_copy:
      return stem + std::string(kPartialCopyMark) + random_name_characters();
    case TemporaryKind::kept_part:
      return stem + std::string(kKeptPartMark);
    case TemporaryKind::restore:
      break;
  }
  return stem + std::string(kRestoreMark);
}

std::optional<Leftover> parse_leftover(std::string_view name) {
  if (auto stem = stem_before_random(name, kReplacementMark))
    return Leftover{std::string(*stem), TemporaryKind::replacement};
  if (auto stem = stem_before_random(name, kPartialCopyMark))
    return Leftover{std::string(*stem), TemporaryKind::partial_copy};
  if (auto stem = stem_before(name, kPartialCopyMark))
    return Leftover{std::string(*stem), TemporaryKind::partial_copy};
  if (auto stem = stem_before(name, kRestoreMark))
    return Leftover{std::string(*stem), TemporaryKind::restore};
  if (auto stem = stem_before(name, kKeptPartMark); stem && is_hex_digest(*stem))
    return Leftover{std::string(*stem), TemporaryKind::kept_part};
  return std::nullopt;
}
