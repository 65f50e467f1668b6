/*
 * Builds small installations from plain files in scratch directories and compares what pruning
 * plans, refuses or removes there. The planning tests pass the scratch path to plan_pruning, which
 * deletes nothing; the last two enter the directory first, because prune_installation works on the
 * current one. With current.rev at 1.4 and the chain of backups in place, keeping 2 walks from 1.4
 * to backup/1.3, then from 1.3 to backup/1.2, and the older backups are planned for removal.
 */
#include "installation/retention.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <functional>

#include "installation/operation_output.h"
#include "scratch_dir.h"
#include "update/backup_record.h"

namespace {

using Paths = std::vector<std::string>;

// A complete record of the step `from` -> `to` in the step's own backup
// directory, beside one saved file.
void record(const ScratchDir& dir, const std::string& from, const std::string& to) {
  // The record must lie in the directory named after its own `from`: the walk back does not count
  // one found elsewhere. current.rev is left to the caller.
  BackupRecord step;
  step.from = from;
  step.to = to;
  step.archive = "update-" + to + ".zip";
  step.saved = {"bin/tool"};
  write_text(dir / (step_backup_dir(from) + "/bin/tool"), "tool " + from + "\n");
  write_text(dir / backup_record_path(step_backup_dir(from)), format_backup_record(step));
}

// The chain 1.0 -> 1.1 -> ... -> 1.4, each step with its backup, installed.
void chain(const ScratchDir& dir) {
  // Step 0 writes backup/1.0 (1.0 to 1.1), step 3 writes backup/1.3 (1.3 to 1.4). There is no
  // backup/1.4, since no step has started from there.
  for (int step = 0; step < 4; ++step) {
    record(dir, "1." + std::to_string(step), "1." + std::to_string(step + 1));
  }
}

void directory(const ScratchDir& dir, const std::string& path) {
  std::filesystem::create_directories(dir / path);
}

// `removed` is compared after sorting by bytes, `kept` in the order of the plan. `kept` lists
// backups only, so a directory in tmp/ that stays shows just by its absence from `removed`.
struct Case {
  const char* name;
  std::function<void(const ScratchDir&)> setup;
  unsigned keep;
  Paths removed;
  Paths kept;
};

// Sorting by bytes frees the expected lists from the plan's own order, which ListsInRevisionOrder
// checks separately.
Paths removed_paths(const PrunePlan& plan) {
  Paths paths;
  for (const PruneItem& item : plan.remove) paths.push_back(item.path);
  std::ranges::sort(paths);
  return paths;
}

TEST(Retention, KeepsTheBackupsOfTheLastInstalledSteps) {
  const Case cases[] = {
      {"the last two of four",
       chain,
       2,
       {"backup/1.0", "backup/1.1"},
       {"backup/1.2", "backup/1.3"}},
      {"the last one", chain, 1, {"backup/1.0", "backup/1.1", "backup/1.2"}, {"backup/1.3"}},
      {"0 keeps all", chain, 0, {}, {"backup/1.0", "backup/1.1", "backup/1.2", "backup/1.3"}},
      {"more than there are",
       chain,
       9,
       {},
       {"backup/1.0", "backup/1.1", "backup/1.2", "backup/1.3"}},
      {"an index that knows the installed revision",
       [](const ScratchDir& d) {
         chain(d);
         // 1.4 is the end of one step and the start of the next, so the index knows it and the
         // plan goes ahead.
         write_text(d / "update.rev", "1.3 1.4 update-1.4.zip 10\n1.4 1.5 update-1.5.zip 10\n");
       },
       1,
       {"backup/1.0", "backup/1.1", "backup/1.2"},
       {"backup/1.3"}},
      {"the first step failed: its record alone leads nowhere yet",
       [](const ScratchDir& d) {
         // Replaces the 1.4 written before the setup. No record leads to 1.0, but the only
         // complete one belongs to the step from 1.0 and is not counted as leading elsewhere, so
         // nothing is refused. backup/1.0 stays as the step a retry needs, not through the walk.
         write_text(d / "current.rev", "1.0\n");
         record(d, "1.0", "1.1");
         write_text(d / "backup/0.9/bin/tool", "tool 0.9\n");
       },
       1,
       {"backup/0.9"},
       {"backup/1.0"}},
      {"ordered by the chain, not by name",
       [](const ScratchDir& d) {
         // The chain runs 9.0, 1.2, 1.3, 1.4. Two steps back reach backup/1.2, so backup/9.0 goes
         // although its number is the highest.
         record(d, "9.0", "1.2");
         record(d, "1.2", "1.3");
         record(d, "1.3", "1.4");
         record(d, "0.5", "0.6");
       },
       2,
       {"backup/0.5", "backup/9.0"},
       {"backup/1.2", "backup/1.3"}},
      {"a gap ends the walk",
       [](const ScratchDir& d) {
         chain(d);
         // Nothing leads to 1.2 any more, so the walk stops after two of the three steps asked
         // for, and backup/1.0 is out of its reach.
         std::filesystem::remove_all(d / "backup/1.1");
       },
       3,
       {"backup/1.0"},
       {"backup/1.2", "backup/1.3"}},
      {"a record in a directory not its step's is no backup",
       [](const ScratchDir& d) {
         chain(d);
         // The record inside still says it starts at 1.2, which no longer matches its directory.
         // The walk therefore ends at 1.3, after one step.
         std::filesystem::rename(d / "backup/1.2", d / "backup/1.2-copy");
       },
       3,
       {"backup/1.0", "backup/1.1", "backup/1.2-copy"},
       {"backup/1.3"}},
      {"two records lead to the installed revision: both stay",
       [](const ScratchDir& d) {
         chain(d);
         // Even with a keep of 1 both backups count for that step, and the walk goes no further,
         // as it cannot tell which way leads back.
         record(d, "1.3b", "1.4");
       },
       1,
       {"backup/1.0", "backup/1.1", "backup/1.2"},
       {"backup/1.3", "backup/1.3b"}},
      {"a directory without a complete record is stale",
       [](const ScratchDir& d) {
         chain(d);
         write_text(d / "backup/0.9/bin/tool", "tool 0.9\n");
         write_text(d / "backup/1.1/%backup-record", "scanner-update backup record 1\n");
       },
       2,
       {"backup/0.9", "backup/1.0", "backup/1.1"},
       {"backup/1.2", "backup/1.3"}},
      {"the step from the installed revision keeps its backup, complete or not",
       [](const ScratchDir& d) {
         chain(d);
         // There is no record here at all; the name alone protects the directory, because it is
         // that of the step from the installed revision.
         write_text(d / "backup/1.4/bin/tool", "tool 1.4\n");
       },
       1,
       {"backup/1.0", "backup/1.1", "backup/1.2"},
       {"backup/1.3", "backup/1.4"}},
      {"the step named by progress.upd keeps its directories",
       [](const ScratchDir& d) {
         chain(d);
         // This names backup/1.1 and tmp/1.5 as in use. Both empty directories in tmp/ would
         // otherwise go; only tmp/1.4 does.
         write_text(d / "progress.upd", "1.1 1.5 update-1.5.zip 10\n");
         directory(d, "tmp/1.5");
         directory(d, "tmp/1.4");
       },
       1,
       {"backup/1.0", "backup/1.2", "tmp/1.4"},
       {"backup/1.1", "backup/1.3"}},
      {"the archive of a cut download goes, also from the step under way",
       [](const ScratchDir& d) {
         chain(d);
         write_text(d / "progress.upd", "1.1 1.5 update-1.5.zip 10\n");
         // Four outcomes for the same name: tmp/1.5 is under way and loses just the file, tmp/1.2
         // holds nothing else and goes whole, tmp/1.3 keeps its notes and loses the file, and in
         // tmp/1.4 update.zip is a directory, so it is no scratch file and everything stays.
         write_text(d / "tmp/1.5/update.zip", "cut");
         write_text(d / "tmp/1.2/update.zip", "cut");
         write_text(d / "tmp/1.3/update.zip", "cut");
         write_text(d / "tmp/1.3/notes", "someone's");
         directory(d, "tmp/1.4/update.zip");
       },
       1,
       {"backup/1.0", "backup/1.2", "tmp/1.2", "tmp/1.3/update.zip", "tmp/1.5/update.zip"},
       {"backup/1.1", "backup/1.3"}},
      {"the step of a rollback marker keeps its backup",
       [](const ScratchDir& d) {
         chain(d);
         // The marker has to parse as a complete record, down to its end line, or the plan is
         // refused. Its `from` keeps backup/1.0, which a keep of 1 would not reach.
         write_text(d / ".scanner-update.rollback",
                    "scanner-update backup record 1\nfrom 1.0\nto 1.1\narchive a.zip\nend\n");
       },
       1,
       {"backup/1.1", "backup/1.2"},
       {"backup/1.0", "backup/1.3"}},
      {"what is no directory in backup/ is left alone",
       [](const ScratchDir& d) {
         chain(d);
         // The link is looked at without following it, so it appears in neither list, even though
         // the directory it points to is removed.
         std::filesystem::create_directory_symlink(d / "backup/1.0", d / "backup/0.1");
         write_text(d / "backup/notes", "notes\n");
       },
       3,
       {"backup/1.0"},
       {"backup/1.1", "backup/1.2", "backup/1.3"}},
      {"tmp/: empty step directories and leftovers go, other files stay",
       [](const ScratchDir& d) {
         // This case has no backup/ at all: without records there is none to lead elsewhere, so
         // the installed revision passes the check and only tmp/ is planned.
         directory(d, "tmp/1.1");
         write_text(d / "tmp/1.2/update.zip.tmpAbC123", "partial");
         write_text(d / "tmp/1.3/update.zip.tmpAbC123", "partial");
         write_text(d / "tmp/1.3/kept", "someone's");
         write_text(d / "tmp/current.rev.tmpXyZ789", "1.4\n");
         write_text(d / "tmp/notes", "someone's");
         // A regular file directly in tmp/ goes by its name alone; notes, which matches no
         // leftover name, stays.
         write_text(d / ("tmp/" + std::string(64, 'a') + "%kept"), "a cut download");
         directory(d, "tmp/update-index-awaiting-verification");
       },
       3,
       {"tmp/1.1", "tmp/1.2", "tmp/1.3/update.zip.tmpAbC123",
        "tmp/" + std::string(64, 'a') + "%kept", "tmp/current.rev.tmpXyZ789",
        "tmp/update-index-awaiting-verification"},
       {}},
  };
  for (const Case& c : cases) {
    ScratchDir dir;
    // Written before the setup, so that a case can replace it with another revision.
    write_text(dir / "current.rev", "1.4\n");
    c.setup(dir);
    PrunePlan plan;
    std::string refusal;
    ASSERT_TRUE(plan_pruning(dir.path(), c.keep, plan, refusal)) << c.name << ": " << refusal;
    EXPECT_EQ(removed_paths(plan), c.removed) << c.name;
    EXPECT_EQ(plan.kept_backups, c.kept) << c.name;
  }
}

// Numbers within the names compare as numbers, in both lists, as they
// are planned (and printed).
TEST(Retention, ListsInRevisionOrder) {
  ScratchDir dir;
  write_text(dir / "current.rev", "1.11\n");
  record(dir, "1.8", "1.9");
  record(dir, "1.9", "1.10");
  record(dir, "1.10", "1.11");
  // r02 and r2 are equal as numbers, so their bytes decide and r02 comes first; r10 follows both
  // because 10 is larger than 2.
  for (const char* name : {"r10", "r2", "r0", "r1", "r02"})
    directory(dir, "backup/" + std::string(name));
  for (const char* name : {"1.10", "1.9", "1.11"}) directory(dir, "tmp/" + std::string(name));
  PrunePlan plan;
  std::string refusal;
  ASSERT_TRUE(plan_pruning(dir.path(), 1, plan, refusal)) << refusal;
  Paths removed;
  for (const PruneItem& item : plan.remove) removed.push_back(item.path);
  EXPECT_EQ(removed, (Paths{"backup/1.8", "backup/1.9", "backup/r0", "backup/r1", "backup/r02",
                            "backup/r2", "backup/r10", "tmp/1.9", "tmp/1.10", "tmp/1.11"}));
  EXPECT_EQ(plan.kept_backups, Paths{"backup/1.10"});
  PrunePlan all;
  ASSERT_TRUE(plan_pruning(dir.path(), 0, all, refusal)) << refusal;
  // Keeping 0 skips the walk and lists every directory in backup/, those without a record
  // included.
  EXPECT_EQ(all.kept_backups, (Paths{"backup/1.8", "backup/1.9", "backup/1.10", "backup/r0",
                                     "backup/r1", "backup/r02", "backup/r2", "backup/r10"}));
}

TEST(Retention, MeasuresTheFilesOfWhatGoes) {
  ScratchDir dir;
  write_text(dir / "current.rev", "1.1\n");
  write_text(dir / "backup/0.9/a", std::string(1000, 'a'));
  write_text(dir / "backup/0.9/deep/b", std::string(234, 'b'));
  // A link counts with its own size, the 11 bytes of its target path, so backup/0.9 measures 1000
  // + 234 + 11 = 1245. Following it would add the size of the target instead.
  std::filesystem::create_symlink("/etc/passwd", dir / "backup/0.9/deep/link");
  write_text(dir / "tmp/x.tmpAbC123", std::string(7, 'x'));
  PrunePlan plan;
  std::string refusal;
  ASSERT_TRUE(plan_pruning(dir.path(), 3, plan, refusal)) << refusal;
  ASSERT_EQ(plan.remove.size(), 2u);
  EXPECT_EQ(plan.remove[0].path, "backup/0.9");
  EXPECT_EQ(plan.remove[0].bytes,
            1000 + 234 + static_cast<long long>(std::string("/etc/passwd").size()));
  EXPECT_EQ(plan.remove[1].path, "tmp/x.tmpAbC123");
  EXPECT_EQ(plan.remove[1].bytes, 7);
}

// The texts are compared whole because each reason comes from a different check, made in a fixed
// order: current.rev, progress.upd, the rollback marker, the index, then the records. A case has
// to satisfy the checks before the one it is about.
TEST(Retention, RefusesWhatItCannotDecide) {
  struct Refused {
    const char* name;
    std::function<void(const ScratchDir&)> setup;
    std::string refusal;
  };
  const Refused cases[] = {
      {"no installed revision", [](const ScratchDir&) {},
       "the installed revision cannot be read from current.rev"},
      {"a step line in current.rev",
       [](const ScratchDir& d) { write_text(d / "current.rev", "1.4 1.5 a.zip 1\n"); },
       "the installed revision cannot be read from current.rev"},
      {"progress.upd without a step",
       [](const ScratchDir& d) {
         write_text(d / "current.rev", "1.4\n");
         write_text(d / "progress.upd", "1.4\n");
       },
       "progress.upd names no step that can be read"},
      {"a cut rollback marker",
       [](const ScratchDir& d) {
         write_text(d / "current.rev", "1.4\n");
         write_text(d / ".scanner-update.rollback", "scanner-update backup record 1\nfrom 1.3\n");
       },
       ".scanner-update.rollback cannot be read"},
      {"a mistyped installed revision",
       [](const ScratchDir& d) { write_text(d / "current.rev", "14\n"); },
       "no complete backup record leads to the installed revision 14, though backup records "
       "lead elsewhere; every backup is kept"},
      {"an index that no longer knows the installed revision",
       [](const ScratchDir& d) {
         write_text(d / "current.rev", "1.4\n");
         // The records do lead to 1.4 here; the index alone is enough to refuse.
         write_text(d / "update.rev", "1.6 1.7 update-1.7.zip 10\n");
       },
       "the installed revision 1.4 is neither the start nor the end of any step in the last "
       "fetched index; every backup is kept"},
      {"an index cut within a line",
       [](const ScratchDir& d) {
         write_text(d / "current.rev", "1.4\n");
         // The line names 1.4, but without its final newline the index counts as unreadable, which
         // is a different refusal from an unknown revision.
         write_text(d / "update.rev", "1.3 1.4 update-1.4.zip 10");
       },
       "the last fetched index (update.rev) cannot be read to check the installed revision 1.4"},
  };
  for (const Refused& c : cases) {
    ScratchDir dir;
    c.setup(dir);
    // The chain writes in backup/ only, so it leaves the files of the setup as they are. It gives
    // each case complete backups that a wrong plan would remove.
    chain(dir);
    PrunePlan plan;
    std::string refusal;
    EXPECT_FALSE(plan_pruning(dir.path(), 1, plan, refusal)) << c.name;
    EXPECT_EQ(refusal, c.refusal) << c.name;
  }
}

TEST(Retention, PrunesTheWorkingDirectoryUnderTheLock) {
  ScratchDir dir;
  write_text(dir / "current.rev", "1.4\n");
  chain(dir);
  directory(dir, "tmp/1.2");
  // The dry run has to come first: it must find backup/1.0 still there and no lock file yet.
  dir.enter();
  // The dry run changes nothing, the lock file included.
  EXPECT_EQ(prune_installation(1, true, true), 0);
  EXPECT_TRUE(std::filesystem::exists(dir / "backup/1.0"));
  EXPECT_FALSE(std::filesystem::exists(dir / ".scanner-update.lock"));
  EXPECT_EQ(prune_installation(1, false, true), 0);
  Paths left;
  for (const auto& entry : std::filesystem::directory_iterator(dir / "backup"))
    left.push_back(entry.path().filename().string());
  // One entry is left, so the unspecified order of the directory iterator does not matter.
  EXPECT_EQ(left, Paths{"1.3"});
  EXPECT_FALSE(std::filesystem::exists(dir / "tmp/1.2"));
}

TEST(Retention, AQuietPruningShowsOneLineAndLogsEveryLine) {
  for (bool quiet : {false, true}) {
    ScratchDir dir;
    write_text(dir / "current.rev", "1.4\n");
    chain(dir);
    dir.enter();
    Paths shown, logged;
    // Lines printed reach both writers, lines held back by a quiet run reach the log alone.
    set_operation_line_writer(
        [&shown](const std::string& line, LineKind) { shown.push_back(line); });
    set_operation_log_writer(
        [&logged](const std::string& line, LineKind) { logged.push_back(line); });
    EXPECT_EQ(prune_installation(2, false, quiet), 0);
    // The writers refer to vectors that end with this round of the loop, and a failing ASSERT
    // below would leave the test at once, so they are taken out before anything is checked.
    set_operation_line_writer(nullptr);
    set_operation_log_writer(nullptr);
    // A quiet pruning shows one line of its own, which the log keeps too.
    ASSERT_EQ(logged.size(), quiet ? 4u : 3u) << quiet;
    // Keeping 2 of 4 backups gives two Removed lines and a total, 3 in the log; a quiet run adds
    // its one-line summary as the fourth.
    EXPECT_TRUE(logged[0].starts_with("Removed backup/1.")) << logged[0];
    EXPECT_TRUE(logged[2].starts_with("Pruned: removed 2, freed ")) << logged[2];
    if (quiet) {
      ASSERT_EQ(shown.size(), 1u);
      EXPECT_TRUE(shown[0].starts_with("Pruned 2 backups, freed ")) << shown[0];
      EXPECT_EQ(logged[3], shown[0]);
    } else {
      EXPECT_EQ(shown, logged);
    }
  }
}

}  // namespace
