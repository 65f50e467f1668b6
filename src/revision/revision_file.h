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
#include <vector>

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

// The second field, as parse_revision_line would take it for the record's
// next revision (empty when the line has none: no step line).
std::string_view next_revision_field(std::string_view line);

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

// A full image of the data tree at one revision, offered by the index line
// "#full TO ARCHIVE SIZE SHA256". Its first word makes it a comment to
// every reader of step lines, so an updater that knows no images passes it
// over. Its fields follow a step's: the archive name stays within the
// repository, the size reads as a step's does.
struct FullImageRecord {
  std::string revision;   // TO, the revision the image holds
  std::string file_name;  // ARCHIVE
  int32_t size = 0;       // SIZE
  std::optional<Sha256Digest> sha256;
};

// The word that opens a full image's line.
inline constexpr const char* kFullImageTag = "#full";

// The image of one index line (without its newline), or nullopt when the
// line is not a usable "#full" line (another comment, a step, a line lacking
// its revision or archive name, a name that would lead out of the directory).
std::optional<FullImageRecord> parse_full_image_line(std::string_view line);

// The index line of an image (with its newline; the digest when it has one).
std::string format_full_image_line(const FullImageRecord& image);

// Every usable "#full" line of the index at `index_path`, in index order.
// 0, or -1 when the index cannot be opened or holds a line without its
// newline.
int read_full_images(const char* index_path, std::vector<FullImageRecord>& images);

// The step that installs `image` on an installation at `from`: revision
// `from`, next revision the image's, its archive, size and digest.
RevisionRecord image_as_step(const std::string& from, const FullImageRecord& image);

// Replaces `path` with a file holding the record's line, crash-safe
// (temporary file, flushed, renamed over). 0, or -1 when it cannot be written.
int write_revision_file(const char* path, const RevisionRecord& record);

// Removes the temporary files that write_revision_file leaves behind when
// the process is killed between creating and renaming one
// ("current.rev.tmpXXXXXX", "progress.upd.tmpXXXXXX" in the working
// directory, as parse_leftover recognises them), and nothing else. The number removed, or -1 when
// the directory cannot be read.
int remove_revision_leftovers();
