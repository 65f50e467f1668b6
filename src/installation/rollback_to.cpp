/*
 * Repeats the single-step rollback until a target revision is installed, and can then hold the
 * revision reached. The chain of records is walked once beforehand to count the steps, so a broken
 * chain is refused before anything is undone. Each roll_back call and the hold take the
 * installation lock for themselves, so it is not held across the whole sequence.
 */
#include "installation/rollback_to.h"

#include <cerrno>
#include <cstring>

#include "base/unique_fd.h"
#include "installation/hold.h"
#include "installation/operation_output.h"
#include "installation/rollback.h"
#include "report/report.h"
#include "update/backup_record.h"
#include "update/install_lock.h"
#include "update/revision_walk.h"

namespace {

// An index's chain cannot be longer than this many steps back.
constexpr int kMaxSteps = 100000;

// How many steps lead back from `installed` to `target` through the one
// complete backup record that leads to each revision on the way; -1 when
// the chain breaks (reported).
int steps_back_to(const std::string& installed, const std::string& target) {
  // With 1.2 installed and records 1.1 -> 1.2 and 1.0 -> 1.1, the target 1.0 is met after two
  // moves and 2 is returned. An installed target gives 0.
  std::string revision = installed;
  for (int steps = 0; steps < kMaxSteps; ++steps) {
    if (revision == target) return steps;
    std::vector<StepBackup> found = find_records_leading_to(".", revision);
    if (found.size() != 1) {
      report(MSG_ERROR,
             "No chain of backup records leads back from %s to %s (none or several "
             "lead to %s): nothing changed",
             installed.c_str(), target.c_str(), revision.c_str());
      return -1;
    }
    revision = found[0].record.from;
  }
  report(MSG_ERROR, "The backup records lead back in a loop: nothing changed");
  return -1;
}

int hold_reached(const std::string& from, std::time_t now) {
  UniqueFd lock = acquire_install_lock();
  if (!lock) return 1;
  // Read again under the lock, so the hold names what is installed now and not what was asked for.
  std::optional<std::string> reached = installed_revision();
  if (!reached) return 1;
  Hold hold;
  hold.revision = *reached;
  hold.since = now;
  hold.reason = "rolled back from " + from + " by hand";
  if (write_hold(hold) != 0) {
    report(MSG_ERROR, "Could not write %s: %s", kHoldFile, std::strerror(errno));
    return 1;
  }
  write_operation_line("The installation is " + describe_hold(hold) +
                       "; --release lets updates install the later steps again");
  return 0;
}

}  // namespace

int roll_back_to(const std::optional<std::string>& target, bool hold, bool dry_run,
                 std::time_t now) {
  std::optional<std::string> installed = installed_revision();
  if (!installed) return 1;
  int steps = 1;
  if (target) {
    steps = steps_back_to(*installed, *target);
    if (steps < 0) return 1;
    if (steps == 0) {
      write_operation_line("Revision " + *target + " is installed: nothing to roll back");
      // A target that is already installed can still be held.
      return hold && !dry_run ? hold_reached(*installed, now) : 0;
    }
    write_operation_line(std::string(dry_run ? "Would roll back " : "Rolling back ") +
                         std::to_string(steps) + " step" + (steps == 1 ? "" : "s") + " to " +
                         *target);
  }
  // One call is enough: a dry run leaves current.rev alone, so a second would show the same step
  // again.
  if (dry_run) return roll_back(true);
  for (int step = 0; step < steps; ++step) {
    // A failure stops the sequence with the earlier steps undone and no hold written.
    if (int status = roll_back(false); status != 0) return status;
  }
  return hold ? hold_reached(*installed, now) : 0;
}
