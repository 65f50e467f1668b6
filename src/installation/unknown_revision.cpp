#include "installation/unknown_revision.h"

#include <optional>
#include <unordered_set>
#include <vector>

#include "base/unique_fd.h"
#include "report/terminal_text.h"
#include "revision/revision_file.h"
#include "revision/revision_index.h"

namespace {

constexpr std::size_t kStartsNamed = 5;

// Whether `installed` starts or ends a step of the index, and where the
// index's chains begin. 0, or -1.
int find_revision(const std::string& index_path, const std::string& installed,
                  IndexPosition& position) {
  UniqueFile in(std::fopen(index_path.c_str(), "re"));
  if (!in) return -1;
  std::vector<std::string> starts;
  std::unordered_set<std::string> started;
  std::unordered_set<std::string> ended;
  RevisionRecord record;
  int got;
  while ((got = read_revision_line(in.get(), record)) == 1) {
    if (!record.next_revision) continue;  // not a step line
    position.has_steps = true;
    if (record.revision == installed || record.next_revision == installed) position.known = true;
    if (record.revision && started.insert(*record.revision).second)
      starts.push_back(*record.revision);
    ended.insert(*record.next_revision);
  }
  if (got != 0) return -1;
  for (std::string& start : starts) {
    if (!ended.contains(start)) position.chain_starts.push_back(std::move(start));
  }
  return 0;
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
  if (find_revision(index_path, installed, position) != 0) return -1;
  return count_steps(index_path, installed, position);
}

std::string unknown_revision_warning(const std::string& installed) {
  return "warning: the installed revision " + printable_for_terminal(installed) +
         " is neither the start nor the end of any step in the repository's index: this "
         "installation will not be updated from this repository";
}

std::string index_starts_text(const IndexPosition& position) {
  const std::vector<std::string>& chain_starts = position.chain_starts;
  if (!position.has_steps) return "the index holds no step";
  if (chain_starts.empty()) return "the index has no revision to start from: its steps loop";
  std::string text = "the index starts from ";
  for (std::size_t i = 0; i < chain_starts.size() && i < kStartsNamed; ++i) {
    text += (i == 0 ? "" : ", ") + printable_for_terminal(chain_starts[i]);
  }
  if (chain_starts.size() > kStartsNamed) {
    text += " and " + std::to_string(chain_starts.size() - kStartsNamed) + " more";
  }
  return text;
}
