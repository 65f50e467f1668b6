/*
 * Checks the two decisions behind a rollback: what the plan for one step restores and removes, and
 * what the outlook says for each state of the installation's files. The plan tests work on records
 * built in memory. The outlook test writes real markers, progress files and backup records into a
 * scratch directory and reads them back through rollback_outlook. roll_back itself is not run
 * here, so locking and the restoring of files are outside these tests.
 */
#include "installation/rollback.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>

#include "scratch_dir.h"

namespace {

using Paths = std::vector<std::string>;

// The starting revision is fixed at 1.0; a test that needs another one overwrites `from`
// afterwards.
BackupRecord record_of(Paths saved, Paths added, std::string to = "1.1") {
  BackupRecord record;
  record.from = "1.0";
  record.to = std::move(to);
  record.archive = "update-1.1.zip";
  record.saved = std::move(saved);
  record.added = std::move(added);
  return record;
}

TEST(RollbackPlan, PutsBackTheSavedAndRemovesTheAdded) {
  struct Case {
    const char* name;
    BackupRecord record;
    Paths restore;
    Paths remove;
    bool update_program;
  };
  // The database files follow from the record. When db.vdb was added but neither vulndata file was
  // saved, both join the removals after it; when they were saved they are only restored; without
  // db.vdb among the added they are left alone. The program flag depends on the target: 1.1.exe
  // sets it for a step to 1.1, while 1.2.exe is just another file to remove.
  const Case cases[] = {
      {"files and a saved database",
       record_of({"bin/tool", "vulndata.idx", "vulndata.dat"}, {"plugins/new.nasl", "db.vdb"}),
       {"bin/tool", "vulndata.idx", "vulndata.dat"},
       {"plugins/new.nasl", "db.vdb"},
       false},
      {"a merge into a database that was missing creates it",
       record_of({"bin/tool"}, {"db.vdb"}),
       {"bin/tool"},
       {"db.vdb", "vulndata.idx", "vulndata.dat"},
       false},
      {"no merge, no database saved: the database stays",
       record_of({"bin/tool"}, {"a"}),
       {"bin/tool"},
       {"a"},
       false},
      {"an update program among the added", record_of({}, {"1.1.exe"}), {}, {"1.1.exe"}, true},
      {"another revision's program is only a file",
       record_of({}, {"1.2.exe"}),
       {},
       {"1.2.exe"},
       false},
      {"nothing saved or added", record_of({}, {}), {}, {}, false},
  };
  for (const Case& c : cases) {
    RollbackPlan plan = plan_rollback("backup/1.0", c.record);
    EXPECT_EQ(plan.backup_dir, "backup/1.0") << c.name;
    EXPECT_EQ(plan.restore, c.restore) << c.name;
    EXPECT_EQ(plan.remove, c.remove) << c.name;
    EXPECT_EQ(plan.had_update_program, c.update_program) << c.name;
    EXPECT_EQ(unsafe_plan_path(plan), std::nullopt) << c.name;
  }
}

TEST(RollbackPlan, PathsNoInstalledFileCanHaveAreRefused) {
  // Among these are an absolute path, paths that climb with "..", a component starting with "%"
  // and a trailing slash.
  const std::string unsafe[] = {"",        "/etc/passwd", "../outside", "a/../../b",
                                "a/%part", "..",          ".",          "dir/"};
  for (const std::string& path : unsafe) {
    for (bool saved : {true, false}) {
      // The bad path stands second, after "ok", so the check must go past the first entry, and it
      // must cover the restore list as well as the remove list.
      RollbackPlan plan = plan_rollback(
          "backup/1.0", saved ? record_of({"ok", path}, {}) : record_of({}, {"ok", path}));
      EXPECT_EQ(unsafe_plan_path(plan), path) << path;
    }
  }
}

TEST(RollbackPlan, BackupDirectoryIsNamedAsTheUpdaterNamesIt) {
  EXPECT_EQ(step_backup_dir("1.0"), "backup/1.0");
  // Only the first 30 characters of the revision go into the name: 40 times 'r' is cut to 30.
  EXPECT_EQ(step_backup_dir(std::string(40, 'r')), "backup/" + std::string(30, 'r'));
}

// The installation's files in one state, the installed revision being 1.1:
// the marker's step ("" no marker, "?" an unreadable one), progress.upd,
// and the steps (from, to) with a record.
struct OutlookCase {
  const char* name;
  std::pair<std::string, std::string> marker;
  bool progress;
  std::vector<std::pair<std::string, std::string>> records;
  RollbackKind kind;
  bool resuming;
};

TEST_F(InScratchDir, OutlookFollowsTheMarkerThenTheRecords) {
  const std::string installed = "1.1";
  const std::pair<std::string, std::string> none, unreadable{"?", ""};
  // The order of the checks shows in these states. With 1.1 installed, the marker 1.1 -> 1.2 gives
  // finish although the record 1.0 -> 1.1 could be undone, and progress.upd wins over a marker
  // that alone would mean a resumed undo.
  const OutlookCase cases[] = {
      {"a step to undo", none, false, {{"1.0", "1.1"}}, RollbackKind::undo, false},
      {"an interrupted rollback",
       {"1.0", "1.1"},
       false,
       {{"1.0", "1.1"}},
       RollbackKind::undo,
       true},
      {"only its clean-up left",
       {"1.1", "1.2"},
       false,
       {{"1.0", "1.1"}},
       RollbackKind::finish,
       false},
      {"a marker of another step",
       {"1.4", "1.5"},
       false,
       {{"1.0", "1.1"}},
       RollbackKind::marker_elsewhere,
       false},
      {"an unreadable marker",
       unreadable,
       false,
       {{"1.0", "1.1"}},
       RollbackKind::marker_unreadable,
       false},
      {"an update step cut off",
       {"1.0", "1.1"},
       true,
       {{"1.0", "1.1"}},
       RollbackKind::step_interrupted,
       false},
      {"no record", none, false, {{"0.9", "1.0"}}, RollbackKind::no_record, false},
      {"an interrupted rollback without its record",
       {"1.0", "1.1"},
       false,
       {},
       RollbackKind::no_record,
       true},
      {"two records",
       none,
       false,
       {{"1.0", "1.1"}, {"0.5", "1.1"}},
       RollbackKind::several_records,
       false},
  };
  for (const OutlookCase& c : cases) {
    SCOPED_TRACE(c.name);
    // The cases share one directory. Without this clearing, the progress.upd of "an update step
    // cut off" would turn the cases after it into step_interrupted.
    std::filesystem::remove_all("backup");
    ::unlink(kRollbackMarker);
    ::unlink("progress.upd");
    for (const auto& [from, to] : c.records) {
      BackupRecord record = record_of({}, {"linux"}, to);
      record.from = from;
      // Each record lies in the directory named after its own `from`, so two records leading to
      // 1.1 can stand side by side.
      std::filesystem::create_directories(step_backup_dir(from));
      ASSERT_EQ(write_backup_record(step_backup_dir(from), record), 0);
    }
    if (c.marker == unreadable) {
      write(kRollbackMarker, "not a record\n");
    } else if (c.marker != none) {
      BackupRecord marker = record_of({}, {}, c.marker.second);
      marker.from = c.marker.first;
      // The marker has the same text format as a backup record.
      write(kRollbackMarker, format_backup_record(marker));
    }
    // rollback_outlook only looks at whether this file exists, so its content does not affect the
    // result.
    if (c.progress) write("progress.upd", "1.1 1.2 update-1.2.zip 10\n");

    RollbackOutlook outlook = rollback_outlook(".", installed);
    EXPECT_EQ(outlook.kind, c.kind);
    // Compared for refusals too: a marker 1.0 -> 1.1 without its record is no_record, yet still
    // resuming.
    EXPECT_EQ(outlook.resuming, c.resuming);
    EXPECT_EQ(rollback_possible(outlook),
              c.kind == RollbackKind::undo || c.kind == RollbackKind::finish);
    if (c.kind == RollbackKind::undo) {
      EXPECT_EQ(outlook.backup_dir, "backup/1.0");
      EXPECT_EQ(outlook.step.to, installed);
    }
    // In these two kinds the step is the marker's own; in an undo the backup record has replaced
    // it.
    if (c.kind == RollbackKind::finish || c.kind == RollbackKind::marker_elsewhere) {
      EXPECT_EQ(std::make_pair(outlook.step.from, outlook.step.to), c.marker);
    }
    if (c.kind == RollbackKind::several_records) {
      // The case lists 1.0 before 0.5, so this also pins the order of the directories by name and
      // not by creation.
      EXPECT_EQ(outlook.record_dirs, (Paths{"backup/0.5", "backup/1.0"}));
    }
  }
}

}  // namespace
