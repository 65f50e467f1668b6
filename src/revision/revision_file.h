// The line format shared by update.rev, current.rev and progress.upd: one
// record per line, fields split at runs of space, tab or carriage return,
// "#" in the first field makes a comment, every line ends in a newline and
// holds at most 249 characters before it. A step line may carry a fifth
// field, the SHA-256 of its archive in exactly 64 hex digits; any other
// fifth field, and everything after it, is ignored.
#pragma once

#include <cstdint>
#include <cstdio>
#include <optional>
#include <string>
#include <string_view>

#include "files/transfer_check.h"

// The characters a line may hold before its newline.
inline constexpr std::size_t kMaxRevisionLine = 249;

struct RevisionRecord {
  std::optional<std::string> revision;
  std::optional<std::string> next_revision;
  std::optional<std::string> file_name;
  int32_t size = 0;
  std::optional<Sha256Digest> sha256 = std::nullopt;  // fifth field, when a digest
};

// 1: a record line was read; 0: end of input before one; -1: a line without
// its newline (too long, or a last line lacking it).
int read_revision_line(FILE* in, RevisionRecord& record);

// Fills `record` from one line without its newline (at most
// kMaxRevisionLine characters, no zero byte), as read_revision_line does;
// false for a comment or a blank line, which hold no record.
bool parse_revision_line(std::string_view line, RevisionRecord& record);

// The first field of a line, as parse_revision_line would take it for the
// record's revision (empty for a blank line).
std::string_view revision_field(std::string_view line);

// True when a step line names a next revision and an archive that stay
// inside the directory they are used in (the index is outside input).
bool is_usable_step(const RevisionRecord& step);

// The record as one line (its first four fields), with its newline.
std::string format_revision_line(const RevisionRecord& record);

// Writes the record as one line (its first four fields); always 0.
int write_revision_line(FILE* out, const RevisionRecord& record);

// Clears every field of the record.
void free_revision_record(RevisionRecord& record);

// 0 when current.rev holds a single-field first record line (stored in
// record.revision); -1 otherwise.
int read_current_revision(RevisionRecord& record);

// Looks in update.rev for the first line whose revision equals
// wanted.revision. 1: found (in `step`); 0: none; -1: the index cannot be
// opened, or a line without its newline, or an unusable matching line,
// comes first.
int find_revision_step(const RevisionRecord& wanted, RevisionRecord& step);

// The same lookup in the index file at `index_path`.
int find_revision_step_in(const char* index_path, const RevisionRecord& wanted,
                          RevisionRecord& step);

// Replaces `path` with a file holding the record's line, crash-safe
// (temporary file, flushed, renamed over). 0, or -1 when it cannot be written.
int write_revision_file(const char* path, const RevisionRecord& record);

// Removes the temporary files that write_revision_file leaves behind when
// the process is killed between creating and renaming one
// ("current.rev.tmpXXXXXX", "progress.upd.tmpXXXXXX" in the working
// directory, as parse_leftover recognises them), and nothing else. The number removed, or -1 when
// the directory cannot be read.
int remove_revision_leftovers();
