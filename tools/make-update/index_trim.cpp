/*
 * Decides which lines of an update index can go, without touching the repository. The parsed chain
 * gives the positions that settle refusal and cut-off points; a second pass over the raw lines
 * then sorts each into kept text or dropped. Archives are settled last, and a refused plan returns
 * before any line is sorted.
 */
#include "index_trim.h"

#include <algorithm>
#include <fstream>
#include <set>

#include "base/text_words.h"
#include "revision/index_chain.h"

namespace {

// The archive a step or image line names, or "" for any other line.
std::string archive_of(const std::vector<std::string>& words) {
  // Step and image lines both carry the archive as their third word, so one index serves for both.
  if (words.size() < 3) return "";
  if (words[0] == kFullImageTag || words[0][0] != '#') return words[2];
  return "";
}

}  // namespace

TrimPlan plan_trim(const std::string& index_path, const std::string& revision) {
  TrimPlan plan;
  IndexChain chain;
  if (read_index_chain(index_path.c_str(), chain) != 0) {
    plan.refusal = index_path + " cannot be read, or a line lacks its newline";
    return plan;
  }
  std::optional<std::size_t> place = chain.place_of(revision);
  if (!place) {
    plan.refusal = "revision " + revision + " is not on the chain of " + index_path;
    return plan;
  }
  bool image_at_or_after = false;
  for (const FullImageRecord& image : chain.images) {
    // An image whose revision is off the chain has no place and cannot satisfy the condition.
    std::optional<std::size_t> at = chain.place_of(image.revision);
    image_at_or_after = image_at_or_after || (at && *at >= *place);
  }
  if (!image_at_or_after) {
    plan.refusal = "no full image at " + revision +
                   " or later on the chain (make-update --full publishes one): hosts before " +
                   revision + " would be stranded";
    return plan;
  }
  // REV itself is excluded: with chain 1, 2, 3, 4 and REV 3, steps from 1 and 2 go and the step
  // from 3 stays.
  const std::set<std::string> old_revisions(chain.revisions.begin(),
                                            chain.revisions.begin() + *place);
  // Images before the newest one at or before REV lead nowhere a later one
  // does not.
  std::optional<FullImageRecord> newest_kept = chain.furthest_image(*place);
  // With no image at or before REV this is 0, so no image is dropped.
  const std::size_t images_from = newest_kept ? *chain.place_of(newest_kept->revision) : 0;

  std::ifstream in(index_path, std::ios::binary);
  std::set<std::string> kept_archives;
  std::vector<std::string> dropped_archives;
  for (std::string line; std::getline(in, line);) {
    std::vector<std::string> words = split_words(line);
    bool drop = false;
    if (words.size() >= 3 && words[0] == kFullImageTag) {
      std::optional<std::size_t> at = chain.place_of(words[1]);
      drop = at && *at < images_from;
    } else if (words.size() >= 3 && words[0][0] != '#') {
      drop = old_revisions.count(words[0]) != 0;
    }
    if (drop) {
      plan.dropped.push_back(line);
      dropped_archives.push_back(archive_of(words));
    } else {
      plan.index_text += line + "\n";
      std::string archive = archive_of(words);
      if (!archive.empty()) kept_archives.insert(archive);
    }
  }
  // This waits for the whole pass because a later kept line may name the same archive; repeated
  // names are listed once.
  for (const std::string& archive : dropped_archives) {
    if (kept_archives.count(archive) == 0 &&
        std::ranges::find(plan.archives, archive) == plan.archives.end())
      plan.archives.push_back(archive);
  }
  return plan;
}
