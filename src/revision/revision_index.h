// The update index read once and looked up by revision in constant time.
// A walk through the index asks for the step of one revision after
// another; scanning the file for each would make a walk quadratic in the
// index, so the file is read whole once, its lines split as
// read_revision_line splits them, and every revision mapped to the first
// line that starts with it. Lookups answer exactly as find_revision_step_in
// does on the same file: the first matching line wins, and a line without
// its newline (too long, holding a zero byte, or the last line lacking it)
// ends what can be read, so a revision found only after it, or not at all,
// makes the index unusable.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "revision/revision_file.h"

class RevisionIndex {
 public:
  // Reads the index file at `path`. An index that cannot be read answers
  // every lookup with -1, as a file that cannot be opened does.
  explicit RevisionIndex(const std::string& path);

  // The step of `revision`, with find_revision_step_in's results: 1: found
  // (in `step`); 0: no line of that revision; -1: the index cannot be read,
  // a line without its newline comes before the revision's first line, or
  // that line is unusable (is_usable_step).
  int find(const std::string& revision, RevisionRecord& step) const;

  // A number from 0 to revision_count() - 1 for each revision that starts a
  // line of the readable part of the index (so that a walk can mark the
  // revisions it passed in a vector); nullopt for any other revision.
  std::optional<std::size_t> ordinal(std::string_view revision) const;
  std::size_t revision_count() const { return first_lines_.size(); }
  // The revision of an ordinal (below revision_count()).
  std::string_view revision_of(std::size_t ordinal) const;

  // True when the whole index could be read: the file was there and every
  // line has its newline (read_revision_line refuses the index otherwise).
  bool whole() const { return readable_ && !broken_; }

  // Calls `visit` with every record line of the readable part (a line that
  // starts with a revision: no comment, no blank line), without its newline,
  // in the index's order.
  void for_each_record_line(const std::function<void(std::string_view)>& visit) const;

 private:
  void add_lines();
  std::string_view line_at(std::uint32_t start) const;
  // The slot that holds `revision`, or the free slot where it would go.
  std::size_t slot_of(std::string_view revision) const;

  std::string text_;
  bool readable_ = false;
  // A line without its newline ends the part that can be read.
  bool broken_ = false;
  // Where each record line starts in text_, in order.
  std::vector<std::uint32_t> record_lines_;
  // Where the first line of each revision starts in text_, by ordinal.
  std::vector<std::uint32_t> first_lines_;
  // Where each revision's name lies in text_, by ordinal, so that a lookup
  // compares names without looking for the ends of lines.
  struct Name {
    std::uint32_t start;
    std::uint32_t size;
  };
  std::vector<Name> names_;
  // Open addressing with linear probing: ordinal + 1, or 0 for a free slot.
  std::vector<std::uint32_t> slots_;
};
