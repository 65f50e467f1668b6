/*
 * Reads and writes line-based revision files: the index with its steps and full images, and the
 * file that names the current revision. Lines are split into fields and become records; names from
 * the index are checked before find_revision_step_in or parse_full_image_line hands them on. In
 * the other direction a record is formatted as one line, which write_revision_file puts in place
 * through replace_file. remove_revision_leftovers scans the current directory, so the process has
 * to be in the installation directory when it is called.
 */
#include "revision/revision_file.h"

#include <dirent.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <string_view>
#include <vector>

#include "base/file_io.h"
#include "base/installation_layout.h"
#include "base/unique_fd.h"

namespace {

constexpr int kLineBuffer = kMaxRevisionLine + 2;  // the newline, the zero
constexpr const char* kSeparators = " \t\r";

// The "e" opens the file close-on-exec, so programs started meanwhile do not inherit it. A failed
// open gives an empty holder, which callers test for.
UniqueFile open_for_reading(const char* path) { return UniqueFile(std::fopen(path, "re")); }

// Splits a line into at most `max` fields at runs of separators.
std::vector<std::string_view> split_fields(std::string_view line, std::size_t max) {
  std::vector<std::string_view> fields;
  std::size_t pos = 0;
  // Fields beyond max are dropped without an error: "a b c" with max 2 gives "a" and "b". The
  // views point into the line.
  while (fields.size() < max) {
    pos = line.find_first_not_of(kSeparators, pos);
    if (pos == std::string_view::npos) break;
    std::size_t end = line.find_first_of(kSeparators, pos);
    if (end == std::string_view::npos) end = line.size();
    fields.push_back(line.substr(pos, end - pos));
    pos = end;
  }
  return fields;
}

// atoi semantics: optional sign and digits, the rest ignored, none gives 0.
int32_t leading_int(std::string_view field) {
  // strtol needs a terminating zero, which a view into the middle of a line does not have.
  std::string copy(field);
  return static_cast<int32_t>(std::strtol(copy.c_str(), nullptr, 10));
}

// Stricter than is_safe_file_name: the name must be a single path component, so "a/b" fails here
// but passes there.
bool is_safe_revision_name(const std::string& name) {
  return !name.empty() && name != "." && name != ".." && name.find('/') == std::string::npos;
}

// The index is outside input: its names become local directory and file
// names, so a step must stay inside the directory it is used in.
bool is_safe_file_name(const std::string& name) {
  if (name.empty() || name[0] == '/') return false;
  std::size_t start = 0;
  // Looks at one component between slashes at a time: "a/../b" yields "a", then ".." and is
  // refused, while "..a" passes. After the last component start is size + 1, which ends the loop.
  while (start <= name.size()) {
    std::size_t end = name.find('/', start);
    if (end == std::string::npos) end = name.size();
    if (name.compare(start, end - start, "..") == 0 && end - start == 2) return false;
    start = end + 1;
  }
  return true;
}

// What a write_revision_file of current.rev or progress.upd killed before
// its rename leaves in the installation directory.
bool is_revision_leftover(std::string_view name) {
  std::optional<Leftover> leftover = parse_leftover(name);
  return leftover && leftover->kind == TemporaryKind::replacement &&
         (leftover->stem == kCurrentRevisionFile || leftover->stem == kProgressFile);
}

}  // namespace

// Size and digest play no part here, so a step lacking either can still be usable.
bool is_usable_step(const RevisionRecord& step) {
  return step.next_revision && step.file_name && is_safe_revision_name(*step.next_revision) &&
         is_safe_file_name(*step.file_name);
}

bool parse_revision_line(std::string_view line, RevisionRecord& record) {
  // Clearing first keeps fields of an earlier line from surviving in a reused record, and leaves
  // it empty when the result is false. The line must therefore not be a view into the record's own
  // strings.
  free_revision_record(record);
  auto fields = split_fields(line, 5);
  if (fields.empty() || fields[0].front() == '#') return false;
  record.revision.emplace(fields[0]);
  if (fields.size() > 1) record.next_revision.emplace(fields[1]);
  if (fields.size() > 2) record.file_name.emplace(fields[2]);
  if (fields.size() > 3) record.size = leading_int(fields[3]);
  if (fields.size() > 4) record.sha256 = parse_sha256_hex(fields[4]);
  return true;
}

// Comments are not skipped here, unlike in parse_revision_line: "#phase 1.4 25" gives "#phase". A
// blank line gives an empty view.
std::string_view revision_field(std::string_view line) {
  std::size_t start = line.find_first_not_of(kSeparators);
  if (start == std::string_view::npos) return {};
  std::size_t end = line.find_first_of(kSeparators, start);
  // npos is passed on as it is, meaning the rest of the line; subtracting start from it would lose
  // that meaning.
  return line.substr(start, end == std::string_view::npos ? end : end - start);
}

std::string_view next_revision_field(std::string_view line) {
  std::vector<std::string_view> fields = split_fields(line, 2);
  return fields.size() == 2 ? fields[1] : std::string_view();
}

// Returns 1 with a record, 0 when there are no more lines, and -1 at a line without a newline.
// Blank and comment lines are passed over.
int read_revision_line(FILE* in, RevisionRecord& record) {
  char buffer[kLineBuffer];
  while (std::fgets(buffer, sizeof buffer, in) != nullptr) {
    char* newline = std::strchr(buffer, '\n');
    // No newline means the line was longer than the buffer or the file ended in mid-line; neither
    // is parsed as a shortened record. This applies to comment lines too.
    if (newline == nullptr) return -1;
    *newline = '\0';
    if (parse_revision_line(buffer, record)) return 1;
  }
  return 0;
}

std::string format_revision_line(const RevisionRecord& record) {
  std::string line = record.revision ? *record.revision : "";
  // Fields are known by their place alone, so a file name can be written only behind a next
  // revision. A full record gives "1.3 1.4 update-1.4.zip 10", a bare one just "1.3".
  if (record.next_revision) {
    line += " " + *record.next_revision;
    if (record.file_name) line += " " + *record.file_name + " " + std::to_string(record.size);
  }
  return line + "\n";
}

int write_revision_line(FILE* out, const RevisionRecord& record) {
  std::string line = format_revision_line(record);
  std::fwrite(line.data(), 1, line.size(), out);
  return 0;
}

void free_revision_record(RevisionRecord& record) { record = RevisionRecord{}; }

int read_current_revision(RevisionRecord& record) {
  UniqueFile in = open_for_reading(kCurrentRevisionFile);
  // The record has not been touched yet and keeps its old content on this return; the later
  // failures empty it.
  if (!in) return -1;
  int result = read_revision_line(in.get(), record);
  if (result != 1) {
    free_revision_record(record);
    return -1;
  }
  // The current revision is a line with one field; a second one would make it a step, so it is
  // refused.
  if (record.next_revision || record.file_name) {
    free_revision_record(record);
    return -1;
  }
  return 0;
}

int find_revision_step(const RevisionRecord& wanted, RevisionRecord& step) {
  return find_revision_step_in(kIndexFile, wanted, step);
}

int find_revision_step_in(const char* index_path, const RevisionRecord& wanted,
                          RevisionRecord& step) {
  UniqueFile in = open_for_reading(index_path);
  if (!in) return -1;
  for (;;) {
    int result = read_revision_line(in.get(), step);
    // step doubles as the buffer for each line read. A result of 0 (no match up to the end) or -1
    // (a line without a newline) is passed on to the caller.
    if (result != 1) {
      free_revision_record(step);
      return result;
    }
    if (step.revision == wanted.revision) {
      // The first line for the wanted revision decides: if it is unusable the search fails, and
      // later lines for the same revision are not tried.
      if (is_usable_step(step)) return 1;
      free_revision_record(step);
      return -1;
    }
  }
}

std::optional<FullImageRecord> parse_full_image_line(std::string_view line) {
  auto fields = split_fields(line, 5);
  // Tag, revision and file name are required; size and digest may be missing.
  if (fields.size() < 3 || fields[0] != kFullImageTag) return std::nullopt;
  FullImageRecord image;
  image.revision = std::string(fields[1]);
  image.file_name = std::string(fields[2]);
  if (!is_safe_revision_name(image.revision) || !is_safe_file_name(image.file_name))
    return std::nullopt;
  if (fields.size() > 3) image.size = leading_int(fields[3]);
  if (fields.size() > 4) image.sha256 = parse_sha256_hex(fields[4]);
  return image;
}

std::string format_full_image_line(const FullImageRecord& image) {
  // The size is written even when it is 0, so that the digest lands in the fifth field, where
  // parse_full_image_line looks for it.
  std::string line = std::string(kFullImageTag) + " " + image.revision + " " + image.file_name +
                     " " + std::to_string(image.size);
  if (image.sha256) line += " " + sha256_hex(*image.sha256);
  return line + "\n";
}

int read_full_images(const char* index_path, std::vector<FullImageRecord>& images) {
  images.clear();
  UniqueFile in = open_for_reading(index_path);
  if (!in) return -1;
  char buffer[kLineBuffer];
  while (std::fgets(buffer, sizeof buffer, in.get()) != nullptr) {
    char* newline = std::strchr(buffer, '\n');
    // The images found before this line stay in the list, so a caller has to check the result
    // before using it.
    if (newline == nullptr) return -1;
    *newline = '\0';
    if (auto image = parse_full_image_line(buffer)) images.push_back(std::move(*image));
  }
  return 0;
}

// Presents a full image as a step from the given revision, so that code written for steps can
// handle it. The names are copied without a new check.
RevisionRecord image_as_step(const std::string& from, const FullImageRecord& image) {
  RevisionRecord step;
  step.revision = from;
  step.next_revision = image.revision;
  step.file_name = image.file_name;
  step.size = image.size;
  step.sha256 = image.sha256;
  return step;
}

int write_revision_file(const char* path, const RevisionRecord& record) {
  // The kind has to match the one is_revision_leftover looks for, or temporaries of an interrupted
  // write would not be recognised.
  return replace_file(path, format_revision_line(record), TemporaryKind::replacement,
                      RenameCall::rename);
}

int remove_revision_leftovers() {
  UniqueDir dir(::opendir("."));
  if (!dir) return -1;
  // Names are copied first and removed after the scan, because readdir may reuse its entry and
  // need not give a stable view of a directory that is changing.
  std::vector<std::string> leftovers;
  while (const struct dirent* entry = ::readdir(dir.get())) {
    if (is_revision_leftover(entry->d_name)) leftovers.emplace_back(entry->d_name);
  }
  int removed = 0;
  for (const std::string& name : leftovers) {
    struct stat info;
    // lstat looks at the entry itself, so a symbolic link or directory with a matching name is
    // left alone. An entry that cannot be examined or removed is just not counted.
    if (::lstat(name.c_str(), &info) != 0 || !S_ISREG(info.st_mode)) continue;
    if (::unlink(name.c_str()) == 0) ++removed;
  }
  return removed;
}
