#include "installation/unknown_revision.h"

#include <optional>
#include <vector>

#include "base/unique_fd.h"
#include "report/terminal_text.h"
#include "revision/revision_file.h"
#include "revision/revision_index.h"

namespace {

// Whether `installed` starts or ends a step of the index. 0, or -1.
int find_revision(const std::string& index_path, const std::string& installed, bool& known) {
  UniqueFile in(std::fopen(index_path.c_str(), "re"));
  if (!in) return -1;
  known = false;
  RevisionRecord record;
  int got;
  while ((got = read_revision_line(in.get(), record)) == 1) {
    if (!record.next_revision) continue;  // not a step line
    if (record.revision == installed || record.next_revision == installed) known = true;
  }
  return got == 0 ? 0 : -1;
}

// Follows the steps from `installed` as the updater's walk would, stopping
// where the index has no further step or loops back. 0, or -1.
int count_steps(const std::string& index_path, const std::string& installed,
                IndexPosition& position) {
  const RevisionIndex index(index_path);
  // The revisions passed, by their ordinals in the index: the count goes on
  // only from revisions that start a line, so no other can be one passed.
  std::vector<bool> passed(index.revision_count());
  auto first_pass = [&](const std::string& revision) {
    std::optional<std::size_t> ordinal = index.ordinal(revision);
    if (!ordinal) return true;
    if (passed[*ordinal]) return false;
    passed[*ordinal] = true;
    return true;
  };
  std::string reached = installed;
  first_pass(reached);
  for (;;) {
    RevisionRecord step;
    int found = index.find(reached, step);
    if (found == -1) return -1;
    if (found == 0 || !first_pass(*step.next_revision)) return 0;
    ++position.steps;
    if (step.size > 0) position.bytes += step.size;
    reached = *step.next_revision;
  }
}

}  // namespace

int locate_in_index(const std::string& index_path, const std::string& installed,
                    IndexPosition& position) {
  position = IndexPosition{};
  if (find_revision(index_path, installed, position.known) != 0) return -1;
  return count_steps(index_path, installed, position);
}

std::string unknown_revision_warning(const std::string& installed) {
  return "warning: the installed revision " + printable_for_terminal(installed) +
         " is neither the start nor the end of any step in the repository's index: this "
         "installation will not be updated from this repository";
}
