#include "pending.h"

#include <stdlib.h>

#include <cstdio>
#include <ctime>
#include <filesystem>
#include <memory>
#include <optional>

#include "driver/select_source.h"
#include "driver/settings.h"
#include "report/failure_cause.h"
#include "report/report.h"
#include "update/mirror_failover.h"
#include "update/revision_walk.h"
#include "update/signed_index.h"
#include "view_renderer.h"

namespace {

// A private directory for the fetched index, under $TMPDIR or /tmp, removed
// with what it holds when the look ahead ends.
class ScratchIndexDir {
 public:
  ScratchIndexDir() {
    const char* base = std::getenv("TMPDIR");
    std::string pattern = std::string(base && *base ? base : "/tmp") + "/scanner-pending.XXXXXX";
    if (::mkdtemp(pattern.data()) != nullptr) path_ = pattern;
  }
  ScratchIndexDir(const ScratchIndexDir&) = delete;
  ScratchIndexDir& operator=(const ScratchIndexDir&) = delete;
  ~ScratchIndexDir() {
    std::error_code ignored;
    if (!path_.empty()) std::filesystem::remove_all(path_, ignored);
  }

  bool valid() const { return !path_.empty(); }
  std::string file(const std::string& name) const { return path_ + "/" + name; }

 private:
  std::string path_;
};

// A signed installation (trusted keys in trusted-keys/) takes the index only
// with a valid signature of a trusted key and an "#expires" time still to
// come, as the updater does: the signature is fetched beside the index and
// both are checked. 0, or -1 after reporting the refusal.
int check_index(RepositorySource& source, const ScratchIndexDir& scratch, bool signed_index) {
  if (!signed_index) return 0;
  const std::string index = scratch.file("update.rev");
  const std::string signature = scratch.file(kIndexSignatureName);
  if (source.fetch(kIndexSignatureName, signature, 0) == -1) {
    report(MSG_ERROR, "Index signature %s is missing from the repository: %s", kIndexSignatureName,
           error_text);
    return -1;
  }
  std::string message;
  if (verify_signed_index(kTrustedKeysDir, index, signature, std::time(nullptr), message) != 0) {
    report(MSG_ERROR, "%s", message.c_str());
    return -1;
  }
  return 0;
}

std::string size_text(int32_t size) {
  return size > 0 ? std::to_string(size) + " bytes" : "size not given";
}

}  // namespace

int collect_pending_steps(const std::string& installed, const std::string& index_path,
                          std::vector<PendingStep>& steps, bool signed_index) {
  RevisionWalk walk(installed, index_path, signed_index);
  for (;;) {
    RevisionRecord step;
    int found = walk.find_step(step);
    if (found == -1) return -1;
    if (found == 0) return 0;
    steps.push_back({*step.revision, *step.next_revision, *step.file_name, step.size});
    walk.advance(step);
  }
}

std::string describe_pending(const std::string& installed, const std::vector<PendingStep>& steps) {
  std::string text = "Installed revision: " + installed + "\n";
  if (steps.empty()) return text + "Up to date\n";
  long long total = 0;
  int unsized = 0;
  for (const PendingStep& step : steps) {
    text += "Pending: " + step.from + " -> " + step.to + "  " + step.archive + "  " +
            size_text(step.size) + "\n";
    if (step.size > 0) {
      total += step.size;
    } else {
      ++unsized;
    }
  }
  text += std::to_string(steps.size()) + (steps.size() == 1 ? " step" : " steps") + " pending, " +
          std::to_string(total) + " bytes in total";
  if (unsized > 0) {
    text += ", besides " + std::to_string(unsized) + (unsized == 1 ? " archive" : " archives") +
            " of unknown size";
  }
  return text + "\n";
}

int pending_status(const std::vector<PendingStep>& steps) {
  return steps.empty() ? kNothingPending : kStepsPending;
}

int show_pending_steps() {
  std::optional<std::string> installed = installed_revision();
  if (!installed) return kPendingFailed;
  ScratchIndexDir scratch;
  if (!scratch.valid()) {
    report(MSG_ERROR, "Could not create a scratch directory for the update index");
    return kPendingFailed;
  }
  std::unique_ptr<RepositorySource> source = select_source(settings);
  if (!source) {
    report(MSG_ERROR, "Could not reach update repository: %s", error_text);
    if (settings.mirror_list) report_failure_cause();
    return kPendingFailed;
  }
  const std::string index = scratch.file("update.rev");
  const bool signed_index = installation_is_signed(kTrustedKeysDir);
  std::vector<PendingStep> steps;
  // From mirrors, the first index that passes every check is walked.
  int walked = try_each_mirror(*source, [&] {
    steps.clear();
    if (source->fetch("update.rev", index, 0) == -1) {
      report(MSG_ERROR, "Could not retrieve the update database: %s", error_text);
      return -1;
    }
    if (check_index(*source, scratch, signed_index) == -1) return -1;
    return collect_pending_steps(*installed, index, steps, signed_index);
  });
  source->close();
  if (walked == -1) return kPendingFailed;
  std::string text = printable_for_terminal(describe_pending(*installed, steps));
  std::fwrite(text.data(), 1, text.size(), stdout);
  std::fflush(stdout);
  return pending_status(steps);
}
