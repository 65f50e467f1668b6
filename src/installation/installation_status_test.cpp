/*
 * Checks the lock lookup, the exit code and the report text. The lock tests create real files in a
 * scratch directory and pass made-up table text built by lock_line from each file's own device and
 * inode, so no real lock is needed. One of them also opens the lock file in this process, because
 * the lookup then consults /proc for the holder. The exit code and report tests fill in an
 * InstallationStatus by hand and read no installation.
 */
#include "installation/installation_status.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <cstdio>
#include <fstream>

#include "base/unique_fd.h"
#include "scratch_dir.h"

namespace {

using InstallationStatusTest = InScratchDir;

// The lock table line of a lock on the file at `path`, held by `pid`; the
// device shown is the file's unless `device` gives another.
std::string lock_line(const std::string& path, const char* kind, long pid = 4242,
                      std::optional<std::string> device = std::nullopt) {
  struct stat file {};
  EXPECT_EQ(::stat(path.c_str(), &file), 0);
  // Two hexadecimal device numbers followed by the inode in decimal, the form lock_state looks
  // for.
  char shown_device[32];
  std::snprintf(shown_device, sizeof shown_device, "%02x:%02x", major(file.st_dev),
                minor(file.st_dev));
  char line[160];
  std::snprintf(line, sizeof line, "1: %s  ADVISORY  WRITE %ld %s:%llu 0 EOF\n", kind, pid,
                device.value_or(shown_device).c_str(),
                static_cast<unsigned long long>(file.st_ino));
  return line;
}

TEST_F(InstallationStatusTest, LockStateFromTheLockTable) {
  // The missing file settles the answer before any table is searched. The empty string is still a
  // given table, so the system's own is not read.
  EXPECT_EQ(lock_state("missing.lock", std::string()), LockState::free);
  std::ofstream(".scanner-update.lock").put('\n');
  std::ofstream("other").put('\n');
  const std::string held_lock = lock_line(".scanner-update.lock", "FLOCK");
  struct Case {
    std::string table;
    LockState state;
  };
  // The POSIX case puts the matching line second, so the search must go past the first line. In
  // the waiter's case substr(3) drops "1: " and the new prefix adds a word, which shifts the
  // columns; the match still succeeds because every word is compared, not a fixed column.
  const Case cases[] = {
      {"", LockState::free},
      {lock_line("other", "FLOCK"), LockState::free},
      {held_lock, LockState::held},
      {lock_line("other", "POSIX") + held_lock, LockState::held},
      {"2: -> " + held_lock.substr(3), LockState::held},  // a waiter's line
  };
  for (const Case& c : cases) {
    EXPECT_EQ(lock_state(".scanner-update.lock", c.table), c.state) << c.table;
  }
}

// On an overlay the table may show another device than stat: the lock is
// the file's when its holder has the file open.
TEST_F(InstallationStatusTest, LockStateOnAnotherDeviceNumberAsksTheHolder) {
  std::ofstream(".scanner-update.lock").put('\n');
  // This process's own pid, so that the test itself can decide whether the named holder has the
  // file open.
  const long self = static_cast<long>(::getpid());
  // Differs from the device stat reports, so the exact match fails and the inode comparison is
  // what gets tested.
  const std::string other_device = "00:99";
  // The stream above was a temporary, closed at the end of its statement, so this process has no
  // descriptor on the file at this point.
  EXPECT_EQ(lock_state(".scanner-update.lock",
                       lock_line(".scanner-update.lock", "FLOCK", self, other_device)),
            LockState::free);  // not open here yet
  // Must stay open through the checks below; the descriptor is closed when the test ends.
  UniqueFd open_file(::open(".scanner-update.lock", O_RDONLY | O_CLOEXEC));
  ASSERT_TRUE(open_file);
  EXPECT_EQ(lock_state(".scanner-update.lock",
                       lock_line(".scanner-update.lock", "FLOCK", self, other_device)),
            LockState::held);
  // The file is still open in this process, but the table now names a pid beyond what Linux hands
  // out. It has no /proc directory, so the answer is free: only the named holder's files count.
  EXPECT_EQ(lock_state(".scanner-update.lock",
                       lock_line(".scanner-update.lock", "FLOCK", 999999999, other_device)),
            LockState::free);
}

TEST_F(InstallationStatusTest, ExitStatusForMonitoring) {
  RevisionRecord step;
  step.revision = "1.0";
  step.next_revision = "1.1";
  struct Case {
    std::optional<std::string> installed;
    bool step, unreadable_step;
    LockState lock;
    int status;
  };
  // The same recorded step gives 0 under a held lock and 1 under a free or unknown one. The last
  // case fails for the missing revision alone, with no step and a free lock.
  const Case cases[] = {
      {"1.0", false, false, LockState::free, 0},        {"1.0", false, false, LockState::held, 0},
      {"1.0", true, false, LockState::held, 0},  // the step being installed now
      {"1.0", true, false, LockState::free, 1},  // a step that was cut off
      {"1.0", false, true, LockState::free, 1},         {"1.0", true, false, LockState::unknown, 1},
      {std::nullopt, false, false, LockState::free, 1},
  };
  for (const Case& c : cases) {
    InstallationStatus status;
    status.installed = c.installed;
    if (c.step) status.step = step;
    status.step_unreadable = c.unreadable_step;
    status.lock = c.lock;
    EXPECT_EQ(status_exit(status), c.status);
  }
}

TEST_F(InstallationStatusTest, ReportShowsRevisionNamesSafely) {
  InstallationStatus status;
  // The escape byte would start a terminal command that clears the screen. Only that byte is
  // replaced by "?"; the rest, "[2J", is harmless as plain text and stays.
  status.installed = "1.\x1b[2J";
  std::string report = status_report("/opt/scanner", status);
  EXPECT_NE(report.find("Installed revision: 1.?[2J\n"), std::string::npos) << report;
}

// The "Rollback:" line of the report for an outlook.
std::string rollback_line(const std::optional<RollbackOutlook>& outlook) {
  InstallationStatus status;
  // The marker_elsewhere case below quotes this revision, so the two must agree.
  status.installed = "1.3";
  status.rollback = outlook;
  std::string report = status_report("/opt/scanner", status);
  std::size_t at = report.find("Rollback: ");
  EXPECT_NE(at, std::string::npos) << report;
  // The length runs from the label up to the line end, which is left out, so the expected lines
  // carry no newline.
  return report.substr(at, report.find('\n', at) - at);
}

TEST(InstallationStatusReport, RollbackLineTellsWhatRollbackWouldDo) {
  struct Case {
    RollbackKind kind;
    bool resuming;
    const char* from;
    const char* to;
    const char* line;
  };
  // The two undo cases differ only in `resuming`, which turns "possible" into "unfinished". The
  // cases with empty names are those whose text quotes neither end of the step.
  const Case cases[] = {
      {RollbackKind::undo, false, "1.2", "1.3", "Rollback: possible, to 1.2"},
      {RollbackKind::undo, true, "1.2", "1.3",
       "Rollback: unfinished, from 1.3 to 1.2; run --rollback to finish it"},
      {RollbackKind::finish, false, "1.3", "1.4",
       "Rollback: unfinished, from 1.4 to 1.3; run --rollback to finish it"},
      {RollbackKind::step_interrupted, false, "", "",
       "Rollback: not possible (an interrupted update step is recorded in progress.upd)"},
      {RollbackKind::marker_unreadable, false, "", "",
       "Rollback: not possible (.scanner-update.rollback cannot be read)"},
      {RollbackKind::marker_elsewhere, false, "2.0", "2.1",
       "Rollback: not possible (.scanner-update.rollback names the step 2.0 -> 2.1, but the "
       "installed revision is 1.3)"},
      {RollbackKind::no_record, false, "", "",
       "Rollback: not possible (no complete backup of the step that led here)"},
      {RollbackKind::several_records, false, "", "",
       "Rollback: not possible (more than one backup record leads here)"},
  };
  for (const Case& c : cases) {
    RollbackOutlook outlook;
    outlook.kind = c.kind;
    outlook.resuming = c.resuming;
    outlook.step.from = c.from;
    outlook.step.to = c.to;
    EXPECT_EQ(rollback_line(outlook), c.line);
  }
  // No outlook at all must read the same as the no_record case.
  EXPECT_EQ(rollback_line(std::nullopt),
            "Rollback: not possible (no complete backup of the step that led here)");
  RollbackOutlook shown;
  shown.kind = RollbackKind::finish;
  // Revision names taken from a step need the same treatment as the installed one, so the escape
  // byte goes in through `from` here.
  shown.step.from = "1.\x1b[2J";
  shown.step.to = "1.4";
  EXPECT_EQ(rollback_line(shown),
            "Rollback: unfinished, from 1.4 to 1.?[2J; run --rollback to finish it");
}

}  // namespace
