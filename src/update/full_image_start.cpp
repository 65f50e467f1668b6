#include "update/full_image_start.h"

#include <dirent.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <map>
#include <vector>

#include "base/file_io.h"
#include "base/installation_layout.h"
#include "base/unique_fd.h"
#include "report/report.h"
#include "revision/index_chain.h"
#include "revision/phase.h"
#include "update/index_fetch.h"
#include "update/signed_index.h"

namespace {

bool reinstall_requested() {
  const char* value = std::getenv(kReinstallVariable);
  return value != nullptr && std::strcmp(value, "1") == 0;
}

std::string host_words(const std::optional<std::string>& installed, bool reinstall) {
  if (reinstall && installed) return "reinstalling over revision " + *installed;
  if (!installed) return std::string("host without ") + kCurrentRevisionFile;
  return "host at unknown revision " + *installed;
}

// Takes `image` into the walk, which goes on from the image's revision: a
// signed index needs its digest, and the chain after it checked as a fresh
// walk's is. False after reporting a refusal, the walk where it was.
bool take_image(RevisionWalk& walk, const RevisionRecord& image) {
  if (walk.signed_index() && !image.sha256) {
    report(MSG_ERROR, "Full image %s of the signed update index has no archive digest",
           image.next_revision->c_str());
    return false;
  }
  RevisionWalk after = walk;
  after.start_at(*image.next_revision);
  if (after.check_chain(false) != 0) return false;
  walk = std::move(after);
  return true;
}

// How many places of the chain, from its start, `host` may reach by an
// image: up to the first step it is not yet in (that step's stop in `stop`),
// drawn as the walk draws it; the chain's first revision, to which no step
// leads, is drawn with its image's archive. The whole chain when no phase
// holds the host back.
std::size_t phased_allowance(const std::string& index_path, const IndexChain& chain,
                             const PhaseHost& host, const std::string& from,
                             std::optional<PhasedStop>& stop) {
  std::string text;
  // The index was read whole for its chain; one that cannot be read again
  // keeps the host back.
  if (read_whole_file(index_path, static_cast<std::size_t>(kMaxIndexSize), text) != 0) return 0;
  const std::map<std::string, int> phases = read_phase_lines(text);
  if (phases.empty()) return chain.revisions.size();
  std::optional<std::optional<std::string>> identity;
  auto held_back = [&](const RevisionRecord& step) {
    auto phase = phases.find(*step.next_revision);
    if (phase == phases.end()) return false;
    if (!identity) identity = read_host_identity(host.host_id_file, host.machine_id_file);
    PhaseDecision decision = decide_phase(phase->second, *identity, *step.next_revision,
                                          phase_archive_key(step), host.choice);
    if (decision.take) return false;
    stop = PhasedStop{*step.revision, *step.next_revision, decision};
    return true;
  };
  if (chain.revisions.empty()) return 0;
  for (const FullImageRecord& image : chain.images) {
    if (image.revision != chain.revisions.front()) continue;
    if (held_back(image_as_step(from, image))) return 0;
    break;
  }
  for (std::size_t i = 0; i < chain.steps.size(); ++i) {
    if (held_back(chain.steps[i])) return i + 1;
  }
  return chain.revisions.size();
}

// Removes the index a killed run of a host without current.rev left under
// its temporary name, as the one leftover parser knows it.
void remove_index_leftovers() {
  std::vector<std::string> leftovers;
  {
    UniqueDir here(::opendir("."));
    if (!here) return;
    while (const dirent* entry = ::readdir(here.get())) {
      std::optional<Leftover> leftover = parse_leftover(entry->d_name);
      if (leftover && leftover->kind == TemporaryKind::replacement &&
          leftover->stem == temporary_name_stem(kIndexFile))
        leftovers.emplace_back(entry->d_name);
    }
  }
  for (const std::string& name : leftovers) {
    struct stat info;
    if (::lstat(name.c_str(), &info) == 0 && S_ISREG(info.st_mode)) ::unlink(name.c_str());
  }
}

// True when progress.upd names a full image from `installed` that the index
// at `index_path` offers: a run killed during that image (a reinstall over
// a revision the chain lists), which this run finishes as it began.
bool image_interrupted(const std::string& index_path, const std::string& installed) {
  std::string text;
  if (read_whole_file(kProgressFile, kMaxRevisionLine + 1, text) != 0) return false;
  RevisionRecord step;
  if (!parse_revision_line(text.substr(0, text.find('\n')), step) || !step.revision ||
      *step.revision != installed || !step.next_revision || !step.file_name)
    return false;
  std::vector<FullImageRecord> images;
  if (read_full_images(index_path.c_str(), images) != 0) return false;
  return std::ranges::any_of(images, [&](const FullImageRecord& image) {
    return image.revision == *step.next_revision && image.file_name == *step.file_name;
  });
}

// A host without current.rev: the index fetched without a word into a
// temporary name. The run start with the image, or with no walk after the
// report of today.
RunStart start_without_revision(RepositorySource& source, bool reinstall,
                                const ImageBounds& bounds) {
  RunStart start;
  remove_index_leftovers();
  const std::string fetched = temporary_name(kIndexFile, TemporaryKind::replacement);
  std::optional<RevisionWalk> walk;
  {
    SilencedReports silence;
    walk = start_walk_at(source, kNoRevisionWord, fetched);
  }
  ImageChoice choice;
  if (walk && !walk->index_refused())
    choice = choose_image(walk->index_path(), std::nullopt, reinstall, bounds);
  std::optional<RevisionRecord>& image = choice.image;
  const bool waits = choice.phased || choice.held;
  if (!image && !waits) {
    if (walk && walk->signed_index() && !walk->index_refused()) finish_signed_index(false);
    ::unlink(fetched.c_str());
    report(MSG_ERROR, "Could not discover current revision");
    report_current_revision_cause();
    return start;
  }
  report(MSG_STATUS, "Getting update index");
  if (!walk->signed_index()) {
    if (std::rename(fetched.c_str(), kIndexFile) != 0) {
      ::unlink(fetched.c_str());
      report(MSG_ERROR, "Could not save the update database");
      return start;
    }
    walk.emplace(kNoRevisionWord, kIndexFile);
  }
  if (waits) {
    start.phased = std::move(choice.phased);
    start.held = choice.held;
    start.walk = std::move(walk);
    return start;
  }
  start.host = host_words(std::nullopt, reinstall);
  if (!take_image(*walk, *image)) {
    if (walk->signed_index()) finish_signed_index(false);
    walk->refuse_index();
  }
  start.walk = std::move(walk);
  start.image = std::move(image);
  return start;
}

}  // namespace

ImageChoice choose_image(const std::string& index_path, const std::optional<std::string>& installed,
                         bool reinstall, const ImageBounds& bounds) {
  ImageChoice choice;
  // Most indexes offer no image: that much is seen without their chain.
  std::vector<FullImageRecord> offered;
  if (read_full_images(index_path.c_str(), offered) != 0 || offered.empty()) return choice;
  IndexChain chain;
  if (read_index_chain(index_path.c_str(), chain) != 0 || chain.images.empty()) return choice;
  if (installed && !reinstall && chain.names(*installed)) return choice;
  const std::size_t places = chain.revisions.size();
  if (!chain.furthest_image(places)) return choice;
  const std::string from = installed.value_or(kNoRevisionWord);
  // Images at places below `allowed` may be taken.
  std::size_t allowed = places;
  bool held_short = false;
  if (bounds.held) {
    if (reinstall || *bounds.held == from) {
      choice.held = true;
      return choice;
    }
    if (std::optional<std::size_t> place = chain.place_of(*bounds.held);
        place && *place + 1 < allowed) {
      allowed = *place + 1;
      held_short = true;
    }
  }
  std::optional<PhasedStop> stop;
  if (bounds.phases) {
    std::size_t drawn = phased_allowance(index_path, chain, *bounds.phases, from, stop);
    std::optional<std::size_t> own = installed ? chain.place_of(*installed) : std::nullopt;
    if (reinstall && own) {
      // What the host has it keeps: the steps up to its revision are not drawn again.
      drawn = std::max(drawn, *own + 1);
      choice.phases_from = *installed;
    }
    if (drawn < allowed) {
      allowed = drawn;
      held_short = false;
    } else {
      stop.reset();
    }
  }
  std::optional<FullImageRecord> image;
  if (allowed > 0) image = chain.furthest_image(allowed - 1);
  if (image) {
    choice.image = image_as_step(from, *image);
  } else if (stop) {
    choice.phased = std::move(stop);
  } else {
    choice.held = held_short;
  }
  return choice;
}

void report_image_install(const RevisionRecord& image, const std::string& host) {
  report(MSG_STATUS, "Installing full image %s (%s)", image.next_revision->c_str(), host.c_str());
}

RunStart start_run(RepositorySource& source, const ImageBounds& bounds) {
  const bool reinstall = reinstall_requested();
  RevisionRecord current;
  if (read_current_revision(current) != 0) return start_without_revision(source, reinstall, bounds);
  RunStart start;
  start.walk = start_walk(source);
  if (!start.walk || start.walk->index_refused()) return start;
  const bool again = reinstall || image_interrupted(start.walk->index_path(), *current.revision);
  ImageChoice choice = choose_image(start.walk->index_path(), *current.revision, again, bounds);
  if (!choice.image) {
    start.phased = std::move(choice.phased);
    start.held = choice.held;
    return start;
  }
  start.image = std::move(choice.image);
  start.host = host_words(*current.revision, again);
  if (!take_image(*start.walk, *start.image)) {
    if (start.walk->signed_index()) finish_signed_index(false);
    start.walk->refuse_index();
  } else if (choice.phases_from) {
    start.walk->follow_phases_from(*choice.phases_from);
  }
  return start;
}
