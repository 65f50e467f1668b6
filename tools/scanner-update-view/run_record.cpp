#include "run_record.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <ctime>
#include <filesystem>

#include "base/installation_layout.h"
#include "installation/installation_facts.h"
#include "installation/installation_health.h"
#include "installation/unknown_revision.h"
#include "mirror_outcomes.h"
#include "report/report.h"
#include "viewer_text.h"

namespace {

long long archive_bytes(const std::vector<PendingStep>& steps) {
  long long total = 0;
  for (const PendingStep& step : steps) total += step.size > 0 ? step.size : 0;
  return total;
}

// Records the step this host is not yet in (or that there is none).
void record_phased(const std::optional<PhasedStop>& phased, ViewerState& state) {
  state.phased_from = phased ? std::optional(phased->from) : std::nullopt;
  state.phased_to = phased ? std::optional(phased->to) : std::nullopt;
  state.phased_percent = phased ? std::optional<long long>(phased->decision.percent) : std::nullopt;
  state.phased_position = phased && phased->decision.position
                              ? std::optional<long long>(*phased->decision.position)
                              : std::nullopt;
  state.phased_joins_at =
      phased ? std::optional<long long>(phased->decision.joins_at) : std::nullopt;
}

// After a finished run: the step of the installation's index that this host
// is not yet in, as the updater's walk met it. The steps before it (none,
// after a run that was not cut short) are what remains pending.
void check_phases_after_run(const std::string& directory, const std::string& installed,
                            ViewerState& state) {
  std::vector<PendingStep> steps;
  std::optional<PhasedStop> phased;
  if (collect_pending_steps(installed, directory + "/" + kIndexFile, steps, false, &phased,
                            this_host_phases(directory)) != 0)
    return;
  record_phased(phased, state);
  if (!phased) return;
  state.pending_steps = static_cast<long long>(steps.size());
  state.pending_bytes = archive_bytes(steps);
}

// A run that fetched the index: where the installed revision stands in the
// installation's update.rev, the last fetched index. The flags of the
// record are refreshed from it, so that a flag set by an earlier run does
// not outlive its cause; a finished run (`warn`) warns of a revision that
// the index does not know, here and in the `log`. 1 when the index does
// not know it, else 0.
int check_run_index(const std::string& directory, const std::string& installed, long long now,
                    ViewerState& state, bool warn, bool verbose, int log) {
  IndexPosition position;
  if (locate_in_index(directory + "/" + kIndexFile, installed, position) != 0) return 0;
  state.unknown_revision = !position.known;
  if (!position.known) {
    if (warn) {
      warn_unknown_revision(installed, position, verbose);
      write_viewer_log_line(log, unknown_revision_warning(installed));
    }
    return 1;
  }
  state.pending_checked = now;
  state.pending_steps = position.steps;
  state.pending_bytes = position.bytes;
  check_phases_after_run(directory, installed, state);
  return 0;
}

// Writes the metrics when asked; the status, 1 instead of 0 when they
// could not be written.
int finish_with_metrics(const std::string& directory, int status,
                        const std::optional<std::string>& metrics_file, bool json) {
  if (!metrics_file && !json) return status;
  InstallationFacts facts = gather_installation_facts(directory);
  if (json)
    write_text(STDOUT_FILENO,
               facts_json_with_health(facts, judge_health(facts, std::time(nullptr))));
  if (metrics_file && write_metrics_file(*metrics_file, facts) != 0) {
    say("cannot write the metrics file " + *metrics_file + ": " + std::strerror(errno));
    if (status == 0) status = 1;
  }
  return status;
}

// The --metrics word with its file made absolute ("-" kept in front), so
// that a later --rollback or --prune, run from anywhere, finds the file.
std::string absolute_metrics_word(const std::string& word) {
  bool optional = !word.empty() && word[0] == '-';
  std::string path = optional ? word.substr(1) : word;
  std::error_code error;
  std::filesystem::path absolute = std::filesystem::absolute(path, error);
  if (!error) path = absolute.lexically_normal().string();
  return (optional ? "-" : "") + path;
}

}  // namespace

std::optional<std::string> closing_log_line(RunVerdict verdict,
                                            const std::optional<std::string>& summary,
                                            const std::optional<std::string>& installed) {
  const bool success = verdict == RunVerdict::success;
  const std::string said = success ? "Update finished.  " : "Update failed.  ";
  if (verdict != RunVerdict::unknown_revision && summary && summary->starts_with(said))
    return std::nullopt;
  std::string line = said + (installed ? "Current version is " + *installed
                                       : std::string("Current version unknown"));
  if (verdict == RunVerdict::unknown_revision) line += " (not in the update index)";
  return line;
}

int record_installation_change(const std::string& directory) {
  ViewerState state;
  // Only where the viewer keeps a record: an installation updated by the
  // updater alone gets no file of the viewer's from a rollback.
  struct stat record {};
  if (::lstat((directory + "/" + kViewerStateFile).c_str(), &record) != 0 ||
      read_viewer_state_checked(directory, state) != 0)
    return 0;
  summarise_work_dirs(directory, state);
  write_viewer_state(directory, state);
  return finish_with_metrics(directory, 0, state.metrics_file, false);
}

void record_run_start(const std::string& directory, long long now) {
  ViewerState state = read_viewer_state(directory);
  state.started = now;
  write_viewer_state(directory, state);
}

int record_update_run(const std::string& directory, int status, long long started, long long now,
                      const std::optional<std::string>& metrics_file, bool install,
                      const RunSeen& seen, bool verbose) {
  if (!install) return finish_with_metrics(directory, status, metrics_file, false);
  ViewerState state = read_viewer_state(directory);
  state.started.reset();
  std::optional<std::string> installed = read_installation_status(directory).installed;
  state.last_run = now;
  // The flag was found for the revision recorded; for another one, until
  // an index says, readers look at the last fetched index themselves.
  if (state.revision != installed) state.unknown_revision.reset();
  state.revision = installed;
  RunVerdict verdict = status == 0 ? RunVerdict::success : RunVerdict::failed;
  if (status == 0 && installed &&
      check_run_index(directory, *installed, now, state, true, verbose, seen.log) != 0) {
    verdict = RunVerdict::unknown_revision;
    status = 1;
  }
  // A run that failed after its index arrived (an archive that could not
  // be fetched) has still seen the index: the flags follow it. One that
  // failed before keeps what the last index said.
  if (status != 0 && verdict == RunVerdict::failed && installed && seen.trace.summary)
    check_run_index(directory, *installed, now, state, false, verbose, seen.log);
  state.outcome = verdict;
  state.last_duration = now >= started ? now - started : 0;
  state.failed_runs = verdict == RunVerdict::success ? 0 : state.failed_runs.value_or(0) + 1;
  if (verdict == RunVerdict::success) state.last_success = now;
  if (metrics_file) state.metrics_file = absolute_metrics_word(*metrics_file);
  if (seen.log_file) state.log_file = seen.log_file;
  state.mirrors = run_mirror_outcomes(seen.arguments, directory, seen.trace);
  // A run adds backups and leaves scratch files, failed or not.
  summarise_work_dirs(directory, state);
  // Monitoring notices a record that stops changing; the run's own status
  // does not depend on it.
  write_viewer_state(directory, state);
  if (std::optional<std::string> closing = closing_log_line(verdict, seen.trace.summary, installed))
    write_viewer_log_line(seen.log, *closing);
  return finish_with_metrics(directory, status, metrics_file, false);
}

int record_pending_check(const std::string& directory, int status, long long now,
                         const PendingFindings& findings,
                         const std::optional<std::string>& metrics_file, bool json) {
  if (findings.counted) {
    ViewerState state = read_viewer_state(directory);
    // Empty: the host has no current.rev.
    state.revision =
        findings.installed.empty() ? std::nullopt : std::optional<std::string>(findings.installed);
    state.unknown_revision = findings.unknown_revision;
    state.pending_checked = now;
    state.pending_steps = static_cast<long long>(findings.steps.size());
    state.pending_bytes = archive_bytes(findings.steps);
    record_phased(findings.phased, state);
    write_viewer_state(directory, state);
  }
  return finish_with_metrics(directory, status, metrics_file, json);
}
