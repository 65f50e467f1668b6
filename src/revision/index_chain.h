// The chain of an update index: the revisions its steps lead through, from
// the one no step leads to, step by step (the first step line of each
// revision, as the updater's walk takes it), to the head, the newest
// revision. The full images an index offers ("#full" lines) are placed on
// it: the publisher trims by it, the updater picks the image furthest along
// it, the viewer shows it.
#pragma once

#include <optional>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "revision/revision_file.h"

struct IndexChain {
  // The revisions from the start to the head, in order; when the index has
  // no step, the revision of its last image alone (or nothing).
  std::vector<std::string> revisions;
  // The step lines of the chain, revisions[i] -> revisions[i + 1].
  std::vector<RevisionRecord> steps;
  // Every usable image line, in index order.
  std::vector<FullImageRecord> images;

  // The place of `revision` on the chain, or nullopt. Constant time, as is
  // names(): an index may hold a million steps.
  std::optional<std::size_t> place_of(const std::string& revision) const;
  // The image of the revision furthest along the chain that lies at or
  // before `limit` (a place); nullopt when none. The first image line of a
  // revision is the one taken.
  std::optional<FullImageRecord> furthest_image(std::size_t limit) const;
  // True when `revision` starts or ends a step line of the index, or is the
  // revision of an image: a host there walks the index as it is.
  bool names(const std::string& revision) const;

  std::unordered_set<std::string> step_revisions;       // every step line's FROM and TO
  std::unordered_map<std::string, std::size_t> places;  // revisions[i] -> i
};

// Reads the index at `index_path`. 0, or -1 when it cannot be opened or
// holds a line without its newline.
int read_index_chain(const char* index_path, IndexChain& chain);
