/*
 * Checks how a backup record becomes a plan of paths to restore and to remove, which paths get a
 * plan refused, and how a step's backup directory is named. The records are built in memory and
 * the resulting lists are compared whole, so the order of the paths counts too.
 */
#include "rollback.h"

#include <gtest/gtest.h>

namespace {

using Paths = std::vector<std::string>;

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
  // An added db.vdb with no database saved puts both vulndata files among the removals; when they
  // were saved they are restored instead. The update program is known by the record's `to`:
  // 1.1.exe sets the flag, 1.2.exe does not.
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
    // The path check must also let ordinary plans through, including the vulndata names that the
    // plan adds by itself.
    EXPECT_EQ(unsafe_plan_path(plan), std::nullopt) << c.name;
  }
}

TEST(RollbackPlan, PathsNoInstalledFileCanHaveAreRefused) {
  const std::string unsafe[] = {"",        "/etc/passwd", "../outside", "a/../../b",
                                "a/%part", "..",          ".",          "dir/"};
  for (const std::string& path : unsafe) {
    for (bool saved : {true, false}) {
      RollbackPlan plan = plan_rollback(
          "backup/1.0", saved ? record_of({"ok", path}, {}) : record_of({}, {"ok", path}));
      // The bad path stands second, once among the saved and once among the added, so the check
      // has to go through both lists to their end. For "" the result is an optional holding an
      // empty string, which differs from std::nullopt.
      EXPECT_EQ(unsafe_plan_path(plan), path) << path;
    }
  }
}

TEST(RollbackPlan, BackupDirectoryIsNamedAsTheUpdaterNamesIt) {
  EXPECT_EQ(step_backup_dir("1.0"), "backup/1.0");
  // A revision of 40 characters is cut to 30 in the directory name, so a path built from the full
  // revision would miss the backup.
  EXPECT_EQ(step_backup_dir(std::string(40, 'r')), "backup/" + std::string(30, 'r'));
}

}  // namespace
