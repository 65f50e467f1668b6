#include "update/full_image_start.h"

#include <unistd.h>

#include <cstdlib>
#include <cstring>

#include "base/installation_layout.h"
#include "report/report.h"
#include "revision/index_chain.h"
#include "update/signed_index.h"

namespace {

bool reinstall_requested() {
  const char* value = std::getenv(kReinstallVariable);
  return value != nullptr && std::strcmp(value, "1") == 0;
}

// Every report dropped while it lives: the fetch of an index that may not
// change what the run says.
class SilencedReports {
 public:
  SilencedReports() {
    set_message_sink([](MessageKind, const std::string&) {});
  }
  ~SilencedReports() { set_message_sink({}); }
  SilencedReports(const SilencedReports&) = delete;
  SilencedReports& operator=(const SilencedReports&) = delete;
};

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

// A host without current.rev: the index fetched without a word into a
// temporary name. The run start with the image, or with no walk after the
// report of today.
RunStart start_without_revision(RepositorySource& source, bool reinstall) {
  RunStart start;
  const std::string fetched = temporary_name(kIndexFile, TemporaryKind::replacement);
  std::optional<RevisionWalk> walk;
  {
    SilencedReports silence;
    walk = start_walk_at(source, kNoRevisionWord, fetched);
  }
  std::optional<RevisionRecord> image;
  if (walk && !walk->index_refused())
    image = choose_image(walk->index_path(), std::nullopt, reinstall);
  if (!image) {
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

std::optional<RevisionRecord> choose_image(const std::string& index_path,
                                           const std::optional<std::string>& installed,
                                           bool reinstall) {
  IndexChain chain;
  if (read_index_chain(index_path.c_str(), chain) != 0 || chain.images.empty()) return std::nullopt;
  if (installed && !reinstall && chain.names(*installed)) return std::nullopt;
  std::optional<FullImageRecord> image = chain.furthest_image(chain.revisions.size());
  if (!image) return std::nullopt;
  return image_as_step(installed.value_or(kNoRevisionWord), *image);
}

void report_image_install(const RevisionRecord& image, const std::string& host) {
  report(MSG_STATUS, "Installing full image %s (%s)", image.next_revision->c_str(), host.c_str());
}

RunStart start_run(RepositorySource& source) {
  const bool reinstall = reinstall_requested();
  RevisionRecord current;
  if (read_current_revision(current) != 0) return start_without_revision(source, reinstall);
  RunStart start;
  start.walk = start_walk(source);
  if (!start.walk || start.walk->index_refused()) return start;
  start.image = choose_image(start.walk->index_path(), *current.revision, reinstall);
  if (!start.image) return start;
  start.host = host_words(*current.revision, reinstall);
  if (!take_image(*start.walk, *start.image)) {
    if (start.walk->signed_index()) finish_signed_index(false);
    start.walk->refuse_index();
  }
  return start;
}
