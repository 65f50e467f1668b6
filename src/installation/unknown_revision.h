// Where the installed revision stands in an update index. A revision that
// is neither the start nor the end of any step can never be updated from
// that repository: the walk finds no step and the updater reports "up to
// date" for ever (a typo in current.rev, a host pointed at the wrong
// repository, a repository rebuilt). The viewer tells that case apart and
// warns of it; it also counts the steps an index still holds for the
// installed revision, and names the revisions the index starts from, where
// such a host could be brought back onto the chain. The index is read with
// the updater's own line parser.
#pragma once

#include <string>
#include <vector>

struct IndexPosition {
  bool known = false;   // the revision starts or ends a step
  long long steps = 0;  // the steps a walk from it would take
  long long bytes = 0;  // their archives' sizes, as the index gives them
  // The revisions that start a step and end none, in the index's order:
  // where its chains begin.
  std::vector<std::string> chain_starts;
  bool has_steps = false;  // the index holds a step at all
};

// Reads the index at `index_path` for `installed`. 0, or -1 when the index
// cannot be opened or holds a line without its line end.
int locate_in_index(const std::string& index_path, const std::string& installed,
                    IndexPosition& position);

// The warning for an installed revision that the index does not know.
std::string unknown_revision_warning(const std::string& installed);

// The line that goes with the warning: "the index starts from 1.0, 1.5"
// (the first five, then how many more), or what the index holds instead.
std::string index_starts_text(const IndexPosition& position);
