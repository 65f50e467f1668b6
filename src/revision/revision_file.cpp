#include "revision/revision_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <memory>
#include <string_view>
#include <vector>

#include "files/unique_fd.h"

namespace {

constexpr int kLineBuffer = 251;  // 249 characters, the newline, the zero
constexpr const char* kSeparators = " \t\r";

struct FileCloser {
  void operator()(FILE* f) const { std::fclose(f); }
};
using UniqueFile = std::unique_ptr<FILE, FileCloser>;

UniqueFile open_for_reading(const char* path) { return UniqueFile(std::fopen(path, "re")); }

// Splits a line into at most `max` fields at runs of separators.
std::vector<std::string_view> split_fields(std::string_view line, std::size_t max) {
  std::vector<std::string_view> fields;
  std::size_t pos = 0;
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
  std::string copy(field);
  return static_cast<int32_t>(std::strtol(copy.c_str(), nullptr, 10));
}

bool is_safe_revision_name(const std::string& name) {
  return !name.empty() && name != "." && name != ".." && name.find('/') == std::string::npos;
}

// The index is outside input: its names become local directory and file
// names, so a step must stay inside the directory it is used in.
bool is_safe_file_name(const std::string& name) {
  if (name.empty() || name[0] == '/') return false;
  std::size_t start = 0;
  while (start <= name.size()) {
    std::size_t end = name.find('/', start);
    if (end == std::string::npos) end = name.size();
    if (name.compare(start, end - start, "..") == 0 && end - start == 2) return false;
    start = end + 1;
  }
  return true;
}

bool is_usable_step(const RevisionRecord& step) {
  return step.next_revision && step.file_name && is_safe_revision_name(*step.next_revision) &&
         is_safe_file_name(*step.file_name);
}

}  // namespace

int read_revision_line(FILE* in, RevisionRecord& record) {
  char buffer[kLineBuffer];
  while (std::fgets(buffer, sizeof buffer, in) != nullptr) {
    char* newline = std::strchr(buffer, '\n');
    if (newline == nullptr) return -1;
    *newline = '\0';
    free_revision_record(record);

    auto fields = split_fields(buffer, 5);
    if (fields.empty() || fields[0].front() == '#') continue;
    record.revision.emplace(fields[0]);
    if (fields.size() > 1) record.next_revision.emplace(fields[1]);
    if (fields.size() > 2) record.file_name.emplace(fields[2]);
    if (fields.size() > 3) record.size = leading_int(fields[3]);
    if (fields.size() > 4) record.sha256 = parse_sha256_hex(fields[4]);
    return 1;
  }
  return 0;
}

int write_revision_line(FILE* out, const RevisionRecord& record) {
  std::fprintf(out, "%s", record.revision ? record.revision->c_str() : "");
  if (record.next_revision) {
    std::fprintf(out, " %s", record.next_revision->c_str());
    if (record.file_name) std::fprintf(out, " %s %d", record.file_name->c_str(), record.size);
  }
  std::fputc('\n', out);
  return 0;
}

void free_revision_record(RevisionRecord& record) { record = RevisionRecord{}; }

int read_current_revision(RevisionRecord& record) {
  UniqueFile in = open_for_reading("current.rev");
  if (!in) return -1;
  int result = read_revision_line(in.get(), record);
  if (result != 1) {
    free_revision_record(record);
    return -1;
  }
  if (record.next_revision || record.file_name) {
    free_revision_record(record);
    return -1;
  }
  return 0;
}

int find_revision_step(const RevisionRecord& wanted, RevisionRecord& step) {
  return find_revision_step_in("update.rev", wanted, step);
}

int find_revision_step_in(const char* index_path, const RevisionRecord& wanted,
                          RevisionRecord& step) {
  UniqueFile in = open_for_reading(index_path);
  if (!in) return -1;
  for (;;) {
    int result = read_revision_line(in.get(), step);
    if (result != 1) {
      free_revision_record(step);
      return result;
    }
    if (step.revision == wanted.revision) {
      if (is_usable_step(step)) return 1;
      free_revision_record(step);
      return -1;
    }
  }
}

int write_revision_file(const char* path, const RevisionRecord& record) {
  // Written beside the target and renamed over it, so that a crash leaves
  // either the old or the new file, never an empty or cut one.
  std::string target(path);
  std::size_t slash = target.rfind('/');
  std::string directory = slash == std::string::npos ? "." : target.substr(0, slash + 1);
  std::string temporary = target + ".tmpXXXXXX";
  UniqueFd fd(::mkostemp(temporary.data(), O_CLOEXEC));
  if (!fd) return -1;
  // mkstemp creates 0600; give the bits a plain creation would.
  mode_t mask = ::umask(0);
  ::umask(mask);
  ::fchmod(fd.get(), 0666 & ~mask);

  FILE* out = ::fdopen(fd.get(), "w");
  if (!out) {
    ::unlink(temporary.c_str());
    return -1;
  }
  fd.release();
  write_revision_line(out, record);
  bool written = std::fflush(out) == 0 && ::fsync(::fileno(out)) == 0;
  written = (std::fclose(out) == 0) && written;
  if (!written || ::rename(temporary.c_str(), path) != 0) {
    ::unlink(temporary.c_str());
    return -1;
  }
  UniqueFd dir(::open(directory.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (dir) ::fsync(dir.get());
  return 0;
}
