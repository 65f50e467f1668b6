/*
 * Runs real processes on real files instead of mocks. The run_child tests use shell one-liners
 * whose exit code tells what the child saw. The MergeTest cases work in a scratch directory with a
 * scripted "./add_db" that logs its command line, so the log shows which files were merged, in
 * what order and under what spelling. The saved copies under "backup" are compared with the live
 * database to show that saving came first.
 */
#include "update/merge.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>

#include "base/unique_fd.h"
#include "scratch_dir.h"

namespace {

// The bare "sh" would exit with 0 if PATH were searched, so its -1 shows that the name is taken
// relative to the current directory. The empty list is turned away before any fork.
TEST(RunChild, OnlyAZeroExitCodeIsSuccess) {
  struct Case {
    const char* what;
    std::vector<std::string> arguments;
    int result;
  } cases[] = {
      {"exit 0", {"/bin/sh", "-c", "exit 0"}, 0},
      {"exit 3", {"/bin/sh", "-c", "exit 3"}, -1},
      {"ended by a signal", {"/bin/sh", "-c", "kill -TERM $$"}, -1},
      {"missing program", {"/nonexistent/program"}, -1},
      {"relative path, no search of PATH", {"sh", "-c", "exit 0"}, -1},
      {"no arguments", {}, -1},
  };
  for (const Case& c : cases) EXPECT_EQ(run_child(c.arguments), c.result) << c.what;
}

TEST(RunChild, ChildGetsDefaultSignalsAndOnlyStandardDescriptors) {
  struct sigaction previous;
  // An ignored signal stays ignored across execv, while a handler is reset to the default, so only
  // SIG_IGN can show whether the child resets its dispositions.
  struct sigaction ignore {};
  ignore.sa_handler = SIG_IGN;
  ::sigaction(SIGPIPE, &ignore, &previous);
  UniqueFd inherited(::open("/dev/null", O_RDONLY));  // deliberately not close-on-exec
  ASSERT_TRUE(inherited);
  // The child shell expands $$ to its own process id, so the path names the child's descriptor,
  // not the test's.
  std::string fd_path = "/proc/$$/fd/" + std::to_string(inherited.get());

  // SigIgn is a hexadecimal mask with one bit for each ignored signal. SIGPIPE, number 13, would
  // show as 1000, so only a row of zeros passes.
  EXPECT_EQ(run_child({"/bin/sh", "-c", "grep -q '^SigIgn:[[:space:]]*0*$' /proc/$$/status"}), 0);
  EXPECT_EQ(run_child({"/bin/sh", "-c", "test ! -e " + fd_path}), 0);
  // Guards the other side of the limit: closing must begin at 3, not below.
  EXPECT_EQ(run_child({"/bin/sh", "-c", "test -e /proc/$$/fd/1 && test -e /proc/$$/fd/2"}), 0);
  ::sigaction(SIGPIPE, &previous, nullptr);
}

// An installation directory with a merge tool that records each call in
// calls.log and fails for database files whose name holds "bad".
class MergeTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dir.enter();
    // Names with "bad" or "crash" end the script before its last line, so a failed merge leaves
    // vulndata.dat as it was. A successful one appends "merged" to "$2.dat", which is
    // vulndata.dat.
    write_text("add_db",
               "#!/bin/sh\n"
               "echo \"$0 $*\" >> calls.log\n"
               "case \"$1\" in *bad*) exit 1;; *crash*) kill -KILL $$;; esac\n"
               "echo merged >> \"$2.dat\"\n",
               0755);
    write_text("vulndata.idx", "index v1");
    write_text("vulndata.dat", "data v1\n");
  }

  // The script creates the log on its first call, so an empty string means that the tool never
  // ran.
  std::string calls() { return exists("calls.log") ? read_text("calls.log") : ""; }

  ScratchDir dir;
};

TEST_F(MergeTest, SavesTheDatabaseEvenWithoutDatabaseFiles) {
  EXPECT_EQ(merge_database({"linux", "bin/scanner"}, "backup/1.0"), 0);
  EXPECT_EQ(read_text("backup/1.0/vulndata.idx"), "index v1");
  EXPECT_EQ(read_text("backup/1.0/vulndata.dat"), "data v1\n");
  EXPECT_EQ(calls(), "");
}

TEST_F(MergeTest, MergesEveryDatabaseFileInListOrderAndRemovesIt) {
  // The names probe the suffix test: ".vdb" alone counts, upper case does not, and neither does
  // ".vdb" in the middle of a name.
  for (const char* name : {"db/new.vdb", ".vdb", "NEW.VDB", "x.vdb.txt", "-opt.vdb"})
    write_text(name, "records");
  EXPECT_EQ(
      merge_database({"db/new.vdb", "NEW.VDB", ".vdb", "x.vdb.txt", "-opt.vdb"}, "backup/1.0"), 0);
  // The order is that of the list passed in, not that in which the files were written.
  EXPECT_EQ(calls(),
            "./add_db db/new.vdb vulndata\n"
            "./add_db .vdb vulndata\n"
            "./add_db ./-opt.vdb vulndata\n");
  EXPECT_FALSE(exists("db/new.vdb"));
  EXPECT_FALSE(exists(".vdb"));
  EXPECT_FALSE(exists("-opt.vdb"));
  EXPECT_TRUE(exists("NEW.VDB"));
  EXPECT_TRUE(exists("x.vdb.txt"));
  // The saved copy is the database before the merges.
  EXPECT_EQ(read_text("backup/1.0/vulndata.dat"), "data v1\n");
  EXPECT_EQ(read_text("vulndata.dat"), "data v1\nmerged\nmerged\nmerged\n");
}

TEST_F(MergeTest, AFailedMergeStopsLaterMergesButEveryFileGoes) {
  struct Case {
    const char* what;
    const char* first;
  } cases[] = {{"non-zero exit", "1-bad.vdb"}, {"ended by a signal", "1-crash.vdb"}};
  // The second round finds backup/1.0 already filled by the first, which save_database accepts.
  for (const Case& c : cases) {
    ::unlink("calls.log");
    write_text(c.first, "records");
    write_text("2.vdb", "records");
    EXPECT_EQ(merge_database({c.first, "2.vdb"}, "backup/1.0"), -1) << c.what;
    EXPECT_EQ(calls(), std::string("./add_db ") + c.first + " vulndata\n") << c.what;
    EXPECT_FALSE(exists(c.first)) << c.what;
    EXPECT_FALSE(exists("2.vdb")) << c.what;
  }
}

TEST_F(MergeTest, KeepsTheFirstSavedDatabaseAndToleratesAMissingIndex) {
  ::unlink("vulndata.idx");
  // Stands for a retry after an earlier attempt: overwriting this copy would replace the state to
  // go back to with a database that may be partly merged.
  write_text("backup/1.0/vulndata.dat", "saved by the first attempt");
  write_text("a.vdb", "records");
  EXPECT_EQ(merge_database({"a.vdb"}, "backup/1.0"), 0);
  EXPECT_FALSE(exists("backup/1.0/vulndata.idx"));
  EXPECT_EQ(read_text("backup/1.0/vulndata.dat"), "saved by the first attempt");
  EXPECT_EQ(calls(), "./add_db a.vdb vulndata\n");
}

TEST_F(MergeTest, NothingIsMergedWhenTheDatabaseCannotBeSaved) {
  // A regular file in place of the directory makes saving fail whatever rights the test runs with.
  write_text("backup/blocked", "a file where the backup directory should be");
  write_text("a.vdb", "records");
  EXPECT_EQ(merge_database({"a.vdb"}, "backup/blocked"), -1);
  EXPECT_EQ(calls(), "");
  // The file must stay, since it has not been merged yet.
  EXPECT_TRUE(exists("a.vdb"));
}

TEST_F(MergeTest, RunsTheUpdateProgramOfTheRevisionAndRemovesIt) {
  const char* program = "#!/bin/sh\necho \"$0 $*\" >> calls.log\nexit ${EXIT_CODE:-0}\n";
  write_text("5.2.exe", program, 0755);
  // A decoy with the same base name, listed first, must be neither run nor removed.
  write_text("bin/5.2.exe", program, 0755);
  EXPECT_EQ(run_update_program({"bin/5.2.exe", "5.2.exe", "linux"}, "5.2"), 0);
  EXPECT_EQ(calls(), "5.2.exe 5.2.exe\n");
  EXPECT_FALSE(exists("5.2.exe"));
  EXPECT_TRUE(exists("bin/5.2.exe"));

  write_text("5.3.exe", "#!/bin/sh\nexit 3\n", 0755);
  EXPECT_EQ(run_update_program({"5.3.exe"}, "5.3"), -1);
  EXPECT_FALSE(exists("5.3.exe"));
}

TEST_F(MergeTest, NoUpdateProgramIsNoFailure) {
  // This program would give -1 if it ran, so the 0 below shows that an unlisted one is not
  // started.
  write_text("6.0.exe", "#!/bin/sh\nexit 3\n", 0755);
  EXPECT_EQ(run_update_program({"linux"}, "6.0"), 0) << "not listed";
  EXPECT_TRUE(exists("6.0.exe"));
  EXPECT_EQ(run_update_program({"6.1.exe"}, "6.1"), 0) << "listed, not installed";
  std::filesystem::create_directory("6.2.exe");
  EXPECT_EQ(run_update_program({"6.2.exe"}, "6.2"), 0) << "not a regular file";
  // The length is tested before the list: 1020 + 5 exceeds 1024, while 1019 + 5 just fits and then
  // finds nothing to run.
  EXPECT_EQ(run_update_program({"linux"}, std::string(1020, 'r')), -1) << "name too long";
  EXPECT_EQ(run_update_program({"linux"}, std::string(1019, 'r')), 0);
}

}  // namespace
