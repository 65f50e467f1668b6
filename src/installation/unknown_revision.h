// Where the installed revision stands in an update index. A revision that
// is neither the start nor the end of any step can never be updated from
// that repository: the walk finds no step and the updater reports "up to
// date" for ever (a typo in current.rev, a host pointed at the wrong
// repository, a repository rebuilt). The viewer tells that case apart and
// warns of it; it also counts the steps an index still holds for the
// installed revision. The index is read with the updater's own line parser.
#pragma once

#include <string>

struct IndexPosition {
  bool known = false;   // the revision starts or ends a step
  long long steps = 0;  // the steps a walk from it would take
  long long bytes = 0;  // their archives' sizes, as the index gives them
};

// Reads the index at `index_path` for `installed`. 0, or -1 when the index
// cannot be opened or holds a line without its line end.
int locate_in_index(const std::string& index_path, const std::string& installed,
                    IndexPosition& position);

// The warning for an installed revision that the index does not know.
std::string unknown_revision_warning(const std::string& installed);
