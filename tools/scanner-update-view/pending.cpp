#include "pending.h"

#include <dirent.h>
#include <fcntl.h>
#include <limits.h>
#include <signal.h>
#include <stdlib.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <memory>
#include <optional>

#include "base/installation_layout.h"
#include "driver/select_source.h"
#include "driver/settings.h"
#include "installation/hold.h"
#include "installation/unknown_revision.h"
#include "report/failure_cause.h"
#include "report/report.h"
#include "update/full_image_start.h"
#include "update/index_fetch.h"
#include "update/mirror_failover.h"
#include "update/revision_walk.h"
#include "update/signed_index.h"
#include "view_renderer.h"
#include "viewer_text.h"

namespace {

// The scratch directory's path for the signal handler below, which may
// only make async-signal-safe calls: kept in a fixed buffer, filled before
// the handler goes in.
char scratch_path_for_signals[PATH_MAX];

constexpr int kEndingSignals[] = {SIGINT, SIGTERM, SIGHUP};

// Ends the look ahead on SIGINT, SIGTERM or SIGHUP while the index may be
// arriving: empties and removes the scratch directory with plain system
// calls, then ends the process by the same signal (the handler is gone by
// now, SA_RESETHAND).
extern "C" void remove_scratch_and_end(int signal_number) {
  int directory = ::open(scratch_path_for_signals, O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (directory >= 0) {
    alignas(dirent64) char entries[4096];
    ssize_t got;
    while ((got = ::getdents64(directory, entries, sizeof entries)) > 0) {
      for (ssize_t at = 0; at < got;) {
        const auto* entry = reinterpret_cast<const dirent64*>(entries + at);
        const char* name = entry->d_name;
        bool dots = name[0] == '.' && (name[1] == '\0' || (name[1] == '.' && name[2] == '\0'));
        if (!dots) ::unlinkat(directory, name, 0);
        at += entry->d_reclen;
      }
    }
    ::close(directory);
  }
  ::rmdir(scratch_path_for_signals);
  ::raise(signal_number);
}

// A private directory for the fetched index, under $TMPDIR or /tmp, removed
// with what it holds when the look ahead ends, also when a signal ends it.
class ScratchIndexDir {
 public:
  ScratchIndexDir() {
    const char* base = std::getenv("TMPDIR");
    std::string pattern = std::string(base && *base ? base : "/tmp") + "/scanner-pending.XXXXXX";
    if (pattern.size() >= sizeof scratch_path_for_signals) return;
    if (::mkdtemp(pattern.data()) == nullptr) return;
    path_ = pattern;
    std::memcpy(scratch_path_for_signals, path_.c_str(), path_.size() + 1);
    struct sigaction action {};
    action.sa_handler = remove_scratch_and_end;
    action.sa_flags = SA_RESETHAND;
    ::sigemptyset(&action.sa_mask);
    for (std::size_t i = 0; i < std::size(kEndingSignals); ++i) {
      ::sigaction(kEndingSignals[i], &action, &previous_[i]);
    }
  }
  ScratchIndexDir(const ScratchIndexDir&) = delete;
  ScratchIndexDir& operator=(const ScratchIndexDir&) = delete;
  ~ScratchIndexDir() {
    if (path_.empty()) return;
    // A signal arriving now waits until the directory is gone, and then has
    // its earlier effect.
    sigset_t ending, before;
    ::sigemptyset(&ending);
    for (int signal_number : kEndingSignals) ::sigaddset(&ending, signal_number);
    ::sigprocmask(SIG_BLOCK, &ending, &before);
    for (std::size_t i = 0; i < std::size(kEndingSignals); ++i) {
      ::sigaction(kEndingSignals[i], &previous_[i], nullptr);
    }
    std::error_code ignored;
    std::filesystem::remove_all(path_, ignored);
    ::sigprocmask(SIG_SETMASK, &before, nullptr);
  }

  bool valid() const { return !path_.empty(); }
  std::string file(const std::string& name) const { return path_ + "/" + name; }

 private:
  std::string path_;
  struct sigaction previous_[std::size(kEndingSignals)]{};
};

// A signed installation (trusted keys in trusted-keys/) takes the index only
// with a valid signature of a trusted key and an "#expires" time still to
// come, as the updater does: the signature is fetched beside the index and
// both are checked. 0, or -1 after reporting the refusal.
int check_index(RepositorySource& source, const ScratchIndexDir& scratch, bool signed_index) {
  if (!signed_index) return 0;
  const std::string index = scratch.file(kIndexFile);
  const std::string signature = scratch.file(kIndexSignatureName);
  if (fetch_index_file(source, IndexFile::signature, signature) != 0) return -1;
  std::string message;
  clear_failure_cause();
  if (verify_signed_index(kTrustedKeysDir, index, signature, std::time(nullptr), message) != 0) {
    report(MSG_ERROR, "%s", message.c_str());
    report_failure_cause();
    return -1;
  }
  return 0;
}

std::string size_text(int32_t size) {
  return size > 0 ? std::to_string(size) + " bytes" : "size not given";
}

}  // namespace

int collect_pending_steps(const std::string& installed, const std::string& index_path,
                          std::vector<PendingStep>& steps, bool signed_index,
                          std::optional<PhasedStop>* phased, const PhaseHost& host) {
  RevisionWalk walk(installed, index_path, signed_index);
  walk.follow_phases(host);
  int walked = walk.for_each_step([&steps](const RevisionRecord& step) {
    steps.push_back({*step.revision, *step.next_revision, *step.file_name, step.size});
    return 0;
  });
  if (phased) *phased = walk.phased_stop();
  return walked == -1 ? -1 : 0;
}

namespace {

std::string phased_line(const std::optional<PhasedStop>& phased) {
  if (!phased) return "";
  const PhaseDecision& decision = phased->decision;
  return "Phased: " + phased->from + " -> " + phased->to + "  " + std::to_string(decision.percent) +
         "% of hosts; this host joins at " + std::to_string(decision.joins_at) + "%" +
         (decision.position ? " (position " + phase_position_text(*decision.position) + "%)"
                            : " (no host identity)") +
         "\n";
}

}  // namespace

std::string describe_pending(const std::string& installed, const std::vector<PendingStep>& steps,
                             const std::optional<PhasedStop>& phased) {
  std::string text = "Installed revision: " + installed + "\n";
  if (steps.empty()) return text + "Up to date\n" + phased_line(phased);
  long long total = 0;
  int unsized = 0;
  for (const PendingStep& step : steps) {
    text += std::string("Pending: ") + (step.full_image ? "full image " : "") + step.from + " -> " +
            step.to + "  " + step.archive + "  " + size_text(step.size) + "\n";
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
  return text + "\n" + phased_line(phased);
}

int pending_status(const std::vector<PendingStep>& steps) {
  return steps.empty() ? kNothingPending : kStepsPending;
}

void warn_unknown_revision(const std::string& installed, const IndexPosition& position,
                           bool verbose) {
  say(unknown_revision_warning(installed), STDERR_FILENO, Priority::warning);
  if (verbose) say(index_starts_text(position), STDERR_FILENO, Priority::warning);
}

int show_pending_steps(PendingFindings& findings, bool show_text, bool verbose) {
  // A host without current.rev looks for an image to start from; until one
  // is found it hears what it heard before, without a word of the fetch.
  RevisionRecord current;
  const bool has_revision = read_current_revision(current) == 0;
  const std::string installed = has_revision ? *current.revision : kNoRevisionWord;
  auto no_revision = [] {
    report(MSG_ERROR, "Could not discover current revision");
    report_current_revision_cause();
    return kPendingFailed;
  };
  std::optional<SilencedReports> silence;
  if (!has_revision) silence.emplace();
  ScratchIndexDir scratch;
  if (!scratch.valid()) {
    if (!has_revision) {
      silence.reset();
      return no_revision();
    }
    report(MSG_ERROR, "Could not create a scratch directory for the update index");
    return kPendingFailed;
  }
  clear_failure_cause();
  std::unique_ptr<RepositorySource> source = select_source(settings);
  if (!source) {
    if (!has_revision) {
      silence.reset();
      return no_revision();
    }
    report(MSG_ERROR, "Could not reach update repository: %s", error_text);
    report_failure_cause();
    return kPendingFailed;
  }
  const std::string index = scratch.file(kIndexFile);
  const bool signed_index = installation_is_signed(kTrustedKeysDir);
  std::vector<PendingStep> steps;
  std::optional<PhasedStop> phased;
  // From mirrors, the index that passes every check and leads furthest is
  // walked, as an update run would.
  int walked = try_mirrors_for_furthest(
      *source,
      [&] {
        steps.clear();
        phased.reset();
        if (fetch_index_file(*source, IndexFile::index, index) != 0) return -1;
        if (check_index(*source, scratch, signed_index) == -1) return -1;
        return collect_pending_steps(installed, index, steps, signed_index, &phased);
      },
      [&] {
        return MirrorReach{static_cast<long long>(steps.size()),
                           steps.empty() ? installed : steps.back().to};
      });
  source->close();
  // A host that cannot walk takes the image furthest along the chain first,
  // then the steps after it, as the install run does: within its phases
  // and its hold.
  Hold hold;
  const bool is_held = read_hold(".", hold) == 1;
  ImageChoice choice;
  if (walked != -1) {
    ImageBounds bounds{this_host_phases(), std::nullopt};
    if (is_held) bounds.held = hold.revision;
    choice = choose_image(
        index, has_revision ? std::optional<std::string>(installed) : std::nullopt, false, bounds);
  }
  const bool waits = choice.phased || choice.held;
  if (!has_revision) {
    silence.reset();
    if (!choice.image && !waits) return no_revision();
  }
  if (walked == -1) return kPendingFailed;
  if (const std::optional<RevisionRecord>& image = choice.image) {
    std::vector<PendingStep> after;
    std::optional<PhasedStop> phased_after;
    if (collect_pending_steps(*image->next_revision, index, after, signed_index, &phased_after) ==
        0) {
      steps = {{has_revision ? installed : "none", *image->next_revision, *image->file_name,
                image->size, true}};
      steps.insert(steps.end(), after.begin(), after.end());
      phased = phased_after;
    }
  } else if (choice.phased) {
    phased = choice.phased;
  }
  IndexPosition position;
  bool unknown = steps.empty() && !waits && locate_in_index(index, installed, position) == 0 &&
                 !position.known;
  const std::string shown = has_revision ? installed : "none (no current.rev)";
  findings = {true, has_revision ? installed : "", std::move(steps), unknown, phased};
  if (unknown) {
    warn_unknown_revision(installed, position, verbose);
    return kPendingFailed;
  }
  if (!show_text) return pending_status(findings.steps);
  std::string text = describe_pending(shown, findings.steps, phased);
  // The steps past a held revision stay pending: an update does not take
  // them until the hold is released.
  if (is_held) {
    text += "Held: " + describe_hold(hold) +
            (hold.steps.empty() ? "; an update installs no step past it\n"
                                : "; the steps are retried when the repository offers another "
                                  "archive for one of them, or after --release\n");
  }
  write_text(STDOUT_FILENO, printable_for_terminal(text));
  return pending_status(findings.steps);
}
