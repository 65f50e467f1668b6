#include "installation/unknown_revision.h"

#include <optional>
#include <vector>

#include "report/terminal_text.h"
#include "revision/revision_file.h"
#include "revision/revision_index.h"

namespace {

constexpr std::size_t kStartsNamed = 5;

// Whether `installed` starts or ends a step of the index, and where the
// index's chains begin. 0, or -1.
int find_revision(const RevisionIndex& index, const std::string& installed,
                  IndexPosition& position) {
  if (!index.whole()) return -1;
  // By the index's ordinals: every revision that starts a line has one, so
  // a revision that starts a step does, and only those can begin a chain.
  std::vector<bool> started(index.revision_count());
  std::vector<bool> ended(index.revision_count());
  std::vector<std::size_t> starts;
  index.for_each_record_line([&](std::string_view line) {
    std::string_view next = next_revision_field(line);
    if (next.empty()) return;  // not a step line
    std::string_view revision = revision_field(line);
    position.has_steps = true;
    if (revision == installed || next == installed) position.known = true;
    std::size_t from = *index.ordinal(revision);
    if (!started[from]) {
      started[from] = true;
      starts.push_back(from);
    }
    if (std::optional<std::size_t> to = index.ordinal(next)) ended[*to] = true;
  });
  for (std::size_t start : starts) {
    if (!ended[start]) position.chain_starts.emplace_back(index.revision_of(start));
  }
  return 0;
}

// Follows the steps from `installed` as the updater's walk would, stopping
// where the index has no further step or loops back. 0, or -1.
int count_steps(const RevisionIndex& index, const std::string& installed, IndexPosition& position) {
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
  const RevisionIndex index(index_path);
  if (find_revision(index, installed, position) != 0) return -1;
  return count_steps(index, installed, position);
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
