/*
 * Keeps the index text in one string and answers lookups through a hash table of offsets into it.
 * The constructor reads the file, then add_lines makes two passes: one notes where record lines
 * start, the next gives each new revision an ordinal and a slot. find goes from revision to slot,
 * ordinal and line, and parses the line only then. Since everything refers to text_ by offset,
 * text_ must not change afterwards.
 */
#include "revision/revision_index.h"

#include <cstring>
#include <functional>
#include <limits>

#include "base/file_io.h"

namespace {

// Four times the fetch's cap on an index; offsets into the text fit in 32
// bits.
constexpr std::size_t kMaxHeldIndex = 64 * 1024 * 1024;
static_assert(kMaxHeldIndex < std::numeric_limits<std::uint32_t>::max());

}  // namespace

RevisionIndex::RevisionIndex(const std::string& path) {
  if (read_whole_file(path, kMaxHeldIndex, text_) != 0) {
    text_.clear();
    return;
  }
  readable_ = true;
  add_lines();
}

std::string_view RevisionIndex::line_at(std::uint32_t start) const {
  std::string_view rest = std::string_view(text_).substr(start);
  return rest.substr(0, rest.find('\n'));
}

std::size_t RevisionIndex::slot_of(std::string_view revision) const {
  const std::size_t mask = slots_.size() - 1;
  // The slot count is a power of two, so the mask keeps the low hash bits and wraps the probe:
  // with 16 slots, 0 follows 15.
  std::size_t slot = std::hash<std::string_view>{}(revision)&mask;
  while (slots_[slot] != 0 && revision_of(slots_[slot] - 1) != revision) {
    slot = (slot + 1) & mask;
  }
  return slot;
}

// Splits the text into lines as read_revision_line reads them (at most
// kMaxRevisionLine characters and the newline, no zero byte) and keeps the
// first line of each revision, up to the first line that cannot be read.
void RevisionIndex::add_lines() {
  std::size_t start = 0;
  while (start < text_.size()) {
    std::size_t newline = text_.find('\n', start);
    std::string_view line = std::string_view(text_).substr(
        start, newline == std::string::npos ? std::string::npos : newline - start);
    if (newline == std::string::npos || line.size() > kMaxRevisionLine ||
        line.find('\0') != std::string_view::npos) {
      broken_ = true;
      break;
    }
    std::string_view revision = revision_field(line);
    if (!revision.empty() && revision.front() != '#') {
      record_lines_.push_back(static_cast<std::uint32_t>(start));
    }
    start = newline + 1;
  }
  // At least twice the record lines, so a free slot always remains to end a probe; 10 lines double
  // 16 to 32.
  std::size_t capacity = 16;
  while (capacity < 2 * record_lines_.size()) capacity *= 2;
  slots_.assign(capacity, 0);
  for (std::uint32_t line_start : record_lines_) {
    std::string_view revision = revision_field(line_at(line_start));
    std::size_t slot = slot_of(revision);
    if (slots_[slot] != 0) continue;  // a later line of a revision already held
    first_lines_.push_back(line_start);
    names_.push_back({static_cast<std::uint32_t>(revision.data() - text_.data()),
                      static_cast<std::uint32_t>(revision.size())});
    // The size after the push is the ordinal plus one: the first revision stores 1, leaving 0 to
    // mean free.
    slots_[slot] = static_cast<std::uint32_t>(first_lines_.size());
  }
}

std::optional<std::size_t> RevisionIndex::ordinal(std::string_view revision) const {
  // An unreadable index has no slots, and slot_of needs at least one.
  if (!readable_) return std::nullopt;
  std::size_t slot = slot_of(revision);
  if (slots_[slot] == 0) return std::nullopt;
  return slots_[slot] - 1;
}

std::string_view RevisionIndex::revision_of(std::size_t ordinal) const {
  return std::string_view(text_).substr(names_[ordinal].start, names_[ordinal].size);
}

int RevisionIndex::find(const std::string& revision, RevisionRecord& step) const {
  free_revision_record(step);
  if (!readable_) return -1;
  std::optional<std::size_t> found = ordinal(revision);
  // Behind a broken line the revision might still follow, so its absence is not reported as 0.
  if (!found) return broken_ ? -1 : 0;
  parse_revision_line(line_at(first_lines_[*found]), step);
  if (is_usable_step(step)) return 1;
  free_revision_record(step);
  return -1;
}

void RevisionIndex::for_each_record_line(const std::function<void(std::string_view)>& visit) const {
  for (std::uint32_t start : record_lines_) visit(line_at(start));
}
