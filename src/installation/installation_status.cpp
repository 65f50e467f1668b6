/*
 * Works out the state of an installation from its files and the lock table, then turns that state
 * into text and an exit code. read_installation_status gathers one InstallationStatus; the
 * installed revision is read before the rollback outlook and the last full image, since both
 * searches start from it. status_report and status_exit work from that struct and open no
 * installation files themselves, so both judge the same snapshot. A recorded step counts as in
 * progress while the lock is held, and as interrupted when the lock is free or its state unknown.
 */
#include "installation/installation_status.h"

#include <dirent.h>
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <memory>
#include <set>

#include "base/installation_layout.h"
#include "base/text_words.h"
#include "base/unique_fd.h"
#include "report/terminal_text.h"
#include "update/install_lock.h"

namespace {

// The first record line of a revision file: 1 read, 0 file missing or
// empty, -1 unusable.
int read_first_record(const std::string& path, RevisionRecord& record) {
  UniqueFile file(std::fopen(path.c_str(), "r"));
  // Only a missing file counts as "nothing recorded"; any other failure to open it, such as denied
  // permission, is unusable, so it is not mistaken for absence.
  if (!file) return errno == ENOENT ? 0 : -1;
  return read_revision_line(file.get(), record);
}

std::optional<std::string> read_installed(const std::string& directory) {
  RevisionRecord record;
  if (read_first_record(directory + "/current.rev", record) != 1) return std::nullopt;
  // A line that also names a next revision describes a step, not an installed state, so it is
  // refused here.
  if (!record.revision || record.next_revision) return std::nullopt;
  return record.revision;
}

// The "Rollback:" line's value: what --rollback would do now.
std::string rollback_text(const std::optional<RollbackOutlook>& outlook,
                          const std::string& installed) {
  if (!outlook) return "not possible (no complete backup of the step that led here)";
  const BackupRecord& step = outlook->step;
  // A rollback runs against the step's direction: for a step from 1.2 to 1.3 the texts below read
  // "from 1.3 to 1.2". Both names come from records, so they are made printable before use.
  const std::string from = printable_for_terminal(step.from);
  const std::string to = printable_for_terminal(step.to);
  switch (outlook->kind) {
    case RollbackKind::undo:
      if (outlook->resuming) {
        return "unfinished, from " + to + " to " + from + "; run --rollback to finish it";
      }
      return "possible, to " + from;
    case RollbackKind::finish:
      return "unfinished, from " + to + " to " + from + "; run --rollback to finish it";
    case RollbackKind::step_interrupted:
      return "not possible (an interrupted update step is recorded in progress.upd)";
    case RollbackKind::marker_unreadable:
      return std::string("not possible (") + kRollbackMarker + " cannot be read)";
    case RollbackKind::marker_elsewhere:
      return std::string("not possible (") + kRollbackMarker + " names the step " + from + " -> " +
             to + ", but the installed revision is " + printable_for_terminal(installed) + ")";
    case RollbackKind::no_record:
      // Leaves the switch for the final return, which gives the same answer as an absent outlook.
      break;
    case RollbackKind::several_records:
      return "not possible (more than one backup record leads here)";
  }
  return "not possible (no complete backup of the step that led here)";
}

// The step as the status names it, "FROM -> TO (ARCHIVE)", safe to show.
std::string printable_step(const RevisionRecord& step) {
  std::string text = printable_for_terminal(step.revision.value_or("?")) + " -> " +
                     printable_for_terminal(step.next_revision.value_or("?"));
  if (step.file_name) text += " (" + printable_for_terminal(*step.file_name) + ")";
  return text;
}

// Whether the process `pid` (decimal text) has the file `file` open.
bool holds_open(const std::string& pid, const struct stat& file) {
  // Only digits may become part of the /proc path. The caller passes whatever word stood before
  // the match, which is empty when the match is the first word of its line.
  if (pid.empty() || pid.find_first_not_of("0123456789") != std::string::npos) return false;
  std::string fds = "/proc/" + pid + "/fd";
  UniqueDir dir(::opendir(fds.c_str()));
  // A process that has ended, or whose descriptors may not be listed, counts as not having the
  // file open.
  if (!dir) return false;
  while (dirent* entry = ::readdir(dir.get())) {
    struct stat open_file {};
    // The entries are links, and stat follows them to the open file itself, so device and inode
    // come from the same call as those of `file` and can be compared directly. Names starting with
    // a dot are the directory's own "." and "..".
    if (entry->d_name[0] != '.' && ::stat((fds + "/" + entry->d_name).c_str(), &open_file) == 0 &&
        open_file.st_dev == file.st_dev && open_file.st_ino == file.st_ino) {
      return true;
    }
  }
  return false;
}

}  // namespace

LockState lock_state(const std::string& path, const std::optional<std::string>& locks) {
  struct stat file {};
  // No process can be found holding a file that does not exist, so a missing lock file means free;
  // other stat failures leave the question open.
  if (::stat(path.c_str(), &file) != 0)
    return errno == ENOENT ? LockState::free : LockState::unknown;
  std::string table;
  if (locks) {
    table = *locks;
  } else if (read_lock_table(table) != 0) {
    return LockState::unknown;
  }
  // Lines such as "1: FLOCK  ADVISORY  WRITE 1234 fe:00:10954078 0 EOF": the
  // holder's pid, then the locked file as the table names it.
  const std::string wanted = lock_table_name(file.st_dev, file.st_ino);
  // The leading colon makes the whole inode number match: ":954078" is not the end of
  // "fe:00:10954078", although "954078" is.
  const std::string wanted_inode = ":" + std::to_string(file.st_ino);
  for (const std::string& line : split_lines(table)) {
    std::string previous;
    for (const std::string& word : split_words(line)) {
      if (word == wanted) return LockState::held;
      // A file on an overlay may show another device here than stat gives;
      // the holder's open files decide then.
      bool same_inode =
          word.size() > wanted_inode.size() &&
          word.compare(word.size() - wanted_inode.size(), wanted_inode.size(), wanted_inode) == 0 &&
          std::count(word.begin(), word.end(), ':') == 2;
      // An inode number is unique only within one device, so this match alone proves nothing.
      // `previous` is the word before it, the pid in a lock line.
      if (same_inode && holds_open(previous, file)) return LockState::held;
      previous = word;
    }
  }
  return LockState::free;
}

std::optional<BackupRecord> last_full_image(const std::string& directory,
                                            const std::string& installed) {
  // Revisions already visited. With records 1.0 -> 1.1 and 1.1 -> 1.0 the walk from 1.1 goes to
  // 1.0 and back to 1.1, where the insert fails and the loop ends instead of running forever.
  std::set<std::string> passed;
  std::string revision = installed;
  while (passed.insert(revision).second) {
    std::vector<StepBackup> found = find_records_leading_to(directory, revision);
    // With no record the trail is lost, and with several there is no telling which was taken, so
    // neither case is guessed at.
    if (found.size() != 1) return std::nullopt;
    if (found[0].record.full_image) return found[0].record;
    // Goes one step back: from 1.3, a record 1.2 -> 1.3 that is no full image makes 1.2 the next
    // revision to look up.
    revision = found[0].record.from;
  }
  return std::nullopt;
}

InstallationStatus read_installation_status(const std::string& directory) {
  InstallationStatus status;
  status.installed = read_installed(directory);
  RevisionRecord step;
  int got = read_first_record(directory + "/progress.upd", step);
  // A readable line that lacks either revision falls through to the next branch and counts as
  // unreadable. A missing or empty file gives 0 and sets neither field.
  if (got == 1 && step.revision && step.next_revision) {
    status.step = step;
  } else if (got != 0) {
    status.step_unreadable = true;
  }
  status.lock = lock_state(directory + "/" + kLockFile);
  if (status.installed) {
    status.rollback = rollback_outlook(directory, *status.installed);
    status.last_image = last_full_image(directory, *status.installed);
  }
  return status;
}

std::string status_report(const std::string& directory, const InstallationStatus& status) {
  std::string report = "Installation: " + directory + "\n";
  report += "Installed revision: " +
            (status.installed ? printable_for_terminal(*status.installed)
                              : std::string("unknown (current.rev missing or unusable)")) +
            "\n";
  if (status.last_image) {
    report += "Installed from full image: " + printable_for_terminal(status.last_image->archive) +
              " (revision " + printable_for_terminal(status.last_image->to) + ")\n";
  }
  const char* running = status.lock == LockState::held   ? "yes"
                        : status.lock == LockState::free ? "no"
                                                         : "unknown";
  report += std::string("Update running: ") + running + "\n";
  // An unknown lock state is treated like a free one here, so a recorded step is then reported as
  // interrupted.
  bool in_progress = status.lock == LockState::held;
  std::string step_name = in_progress ? "Step in progress: " : "Interrupted step: ";
  if (status.step) {
    report += step_name + printable_step(*status.step);
    if (!in_progress) report += "; the next update installs it again";
    report += "\n";
  } else if (status.step_unreadable) {
    report += step_name + "unknown (progress.upd unusable)\n";
  } else if (!in_progress) {
    report += "Interrupted step: none\n";
  }
  report += "Rollback: " + rollback_text(status.rollback, status.installed.value_or("")) + "\n";
  return report;
}

int status_exit(const InstallationStatus& status) {
  if (!status.installed) return 1;
  bool cut_off_step = status.step || status.step_unreadable;
  // A cut-off step is excused only by a lock known to be held; an unknown lock state still gives
  // 1.
  if (cut_off_step && status.lock != LockState::held) return 1;
  return 0;
}
