/*
 * Builds the chain of an update index and answers lookups on it. Step lines and image lines are
 * collected by separate calls on the same path; the steps are then linked by revision name into
 * one walk from the start to the head. That walk fills the places which place_of() and
 * furthest_image() rely on, while names() uses the step revisions and the images, so the lookups
 * belong after a read_index_chain() that returned 0.
 */
#include "revision/index_chain.h"

#include <algorithm>
#include <string_view>
#include <utility>

#include "base/unique_fd.h"

namespace {

// Every step line (the first of each starting revision) and every revision
// a step line names. 0, or -1.
int read_steps(const char* index_path, std::vector<RevisionRecord>& steps,
               std::unordered_set<std::string>& named) {
  UniqueFile in(std::fopen(index_path, "re"));
  if (!in) return -1;
  std::unordered_set<std::string> starts;
  RevisionRecord record;
  int got;
  while ((got = read_revision_line(in.get(), record)) == 1) {
    if (!record.next_revision || !record.file_name) continue;
    // Both ends are noted before duplicates are dropped, so names() also knows the target of a
    // second step line from the same revision, which the chain leaves out.
    named.insert(*record.revision);
    named.insert(*record.next_revision);
    if (starts.insert(*record.revision).second) steps.push_back(std::move(record));
  }
  return got == 0 ? 0 : -1;
}

}  // namespace

std::optional<std::size_t> IndexChain::place_of(const std::string& revision) const {
  auto found = places.find(revision);
  if (found == places.end()) return std::nullopt;
  return found->second;
}

std::optional<FullImageRecord> IndexChain::furthest_image(std::size_t limit) const {
  std::optional<FullImageRecord> furthest;
  std::optional<std::size_t> furthest_place;
  for (const FullImageRecord& image : images) {
    std::optional<std::size_t> place = place_of(image.revision);
    if (!place || *place > limit) continue;
    // Strictly greater, so that of two images of one revision the earlier line is kept.
    if (!furthest_place || *place > *furthest_place) {
      furthest = image;
      furthest_place = place;
    }
  }
  return furthest;
}

bool IndexChain::names(const std::string& revision) const {
  if (step_revisions.count(revision) != 0) return true;
  return std::ranges::any_of(
      images, [&](const FullImageRecord& image) { return image.revision == revision; });
}

int read_index_chain(const char* index_path, IndexChain& chain) {
  // Empties a chain used before; after -1 it may hold part of the new index.
  chain = IndexChain{};
  std::vector<RevisionRecord> steps;
  if (read_steps(index_path, steps, chain.step_revisions) != 0) return -1;
  if (read_full_images(index_path, chain.images) != 0) return -1;
  // Views into `steps`, which stays as it is while they are used.
  std::unordered_map<std::string_view, std::size_t> step_from;
  std::unordered_set<std::string_view> reached;
  step_from.reserve(steps.size());
  reached.reserve(steps.size());
  for (std::size_t i = 0; i < steps.size(); ++i) {
    step_from.emplace(*steps[i].revision, i);
    reached.insert(*steps[i].next_revision);
  }
  // The start: the first step line's revision that no step leads to.
  auto start = std::ranges::find_if(
      steps, [&](const RevisionRecord& step) { return reached.count(*step.revision) == 0; });
  // With steps present, this means each starting revision is also a target, as in 1.0 -> 1.1 ->
  // 1.0. The chain is then empty and the result still 0.
  if (start == steps.end()) {
    if (steps.empty() && !chain.images.empty()) {
      chain.revisions.push_back(chain.images.back().revision);
      chain.places.emplace(chain.revisions.back(), 0);
    }
    return 0;
  }
  std::string at = *start->revision;
  for (;;) {
    // The size before the push is the place of `at`: 0 for the start, then 1.
    chain.places.emplace(at, chain.revisions.size());
    chain.revisions.push_back(at);
    // For 1.0 -> 1.1 -> 1.2 -> 1.1 the walk at 1.2 finds 1.1 already placed and stops with two
    // steps; without that check it would not end.
    auto next = step_from.find(at);
    // The end, or a step back to a revision passed: the chain stops here.
    if (next == step_from.end() || chain.places.count(*steps[next->second].next_revision) != 0)
      break;
    chain.steps.push_back(steps[next->second]);
    at = *chain.steps.back().next_revision;
  }
  return 0;
}
