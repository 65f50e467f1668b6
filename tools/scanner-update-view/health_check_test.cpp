/*
 * Writes small shell scripts into a scratch directory that also serves as the installation, and
 * puts them through the two halves of the check. check_program_fault must refuse a program by its
 * path, file type, mode or owner; run_check must turn the way a script ends into an outcome and
 * hand on its output lines. The scripts print what they were given, so the environment, arguments
 * and input of a run are judged by those lines.
 */
#include "health_check.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "scratch_dir.h"

namespace {

class HealthCheckTest : public ::testing::Test {
 protected:
  ScratchDir scratch;

  // chmod sets the mode exactly, whatever the umask. The refused modes need that: created under
  // umask 022, 0775 and 0757 would both become 0755 and be accepted.
  std::string program(const std::string& name, const std::string& text, mode_t mode = 0755) {
    const std::string path = scratch.path() + "/" + name;
    // The temporary stream closes the file at the end of this statement; Linux refuses to execute
    // a file still open for writing.
    std::ofstream(path) << text;
    ::chmod(path.c_str(), mode);
    return path;
  }

  CheckOutcome run(const std::string& path, long timeout, std::vector<std::string>& lines) {
    return run_check(path, scratch.path(), "1.0", "1.2", timeout,
                     [&lines](const std::string& line) { lines.push_back(line); });
  }
};

TEST_F(HealthCheckTest, RefusesProgramsThatAreNotSafeToRun) {
  const std::string good = program("good", "#!/bin/sh\nexit 0\n");
  EXPECT_EQ(check_program_fault(good, scratch.path()), std::nullopt);
  const std::string directory = scratch.path() + "/dir";
  ::mkdir(directory.c_str(), 0755);
  const std::string link = scratch.path() + "/link";
  // The link leads to a program that was just accepted, so a check that followed it would find no
  // fault.
  ASSERT_EQ(::symlink(good.c_str(), link.c_str()), 0);
  struct Case {
    std::string path;
    const char* says;
  } cases[] = {
      {"good", "is no absolute path"},
      {scratch.path() + "/missing", "cannot find the check program"},
      {directory, "is no regular file"},
      {link, "is no regular file"},
      {program("group", "#!/bin/sh\n", 0775), "must not be writable by group or others"},
      {program("others", "#!/bin/sh\n", 0757), "must not be writable by group or others"},
  };
  for (const Case& c : cases) {
    std::optional<std::string> fault = check_program_fault(c.path, scratch.path());
    ASSERT_TRUE(fault) << c.path;
    EXPECT_NE(fault->find(c.says), std::string::npos) << *fault;
  }
  // Only root can give a file away. The same file is refused first and accepted once the directory
  // has its owner, so nothing but the directory's owner changes the verdict.
  if (::geteuid() == 0) {
    // Neither root's nor the installation's owner's.
    const std::string foreign = program("foreign", "#!/bin/sh\n");
    ASSERT_EQ(::chown(foreign.c_str(), 4321, 4321), 0);
    std::optional<std::string> fault = check_program_fault(foreign, scratch.path());
    ASSERT_TRUE(fault);
    EXPECT_NE(fault->find("owned by root or by the installation's owner"), std::string::npos);
    // The installation's owner may own it.
    ASSERT_EQ(::chown(scratch.path().c_str(), 4321, 4321), 0);
    EXPECT_EQ(check_program_fault(foreign, scratch.path()), std::nullopt);
  } else {
    const std::string unexecutable = program("unexecutable", "#!/bin/sh\n", 0644);
    EXPECT_TRUE(check_program_fault(unexecutable, scratch.path()));
  }
}

TEST_F(HealthCheckTest, RunsInTheInstallationWithTheStepAndPassesItsLinesOn) {
  // The read from /dev/null ends at once, so no "read" line may appear. The last printf leaves out
  // the line feed: an unfinished line must still be handed on.
  const std::string check = program(
      "check",
      "#!/bin/sh\necho \"from $SCANNER_UPDATE_FROM to $SCANNER_UPDATE_TO\"\npwd\n"
      "echo \"args $#\"\necho to-error >&2\nread line && echo \"read $line\"\nprintf 'cut'\n"
      "exit 0\n");
  std::vector<std::string> lines;
  CheckOutcome outcome = run(check, 30, lines);
  EXPECT_EQ(outcome.kind, CheckOutcome::Kind::healthy);
  EXPECT_EQ(describe_outcome(outcome, 30), "healthy");
  // The scratch path may lead through a symbolic link, which the working directory printed by the
  // script would show resolved.
  const std::string here = std::filesystem::canonical(scratch.path()).string();
  EXPECT_EQ(lines,
            (std::vector<std::string>{"from 1.0 to 1.2", here, "args 0", "to-error", "cut"}));
}

TEST_F(HealthCheckTest, TellsEveryWayOfFailing) {
  // The last script exists and is executable, yet starting it fails with "No such file or
  // directory" because its interpreter is missing.
  struct Case {
    const char* text;
    CheckOutcome::Kind kind;
    const char* described;
  } cases[] = {
      {"#!/bin/sh\nexit 3\n", CheckOutcome::Kind::failed, "exit 3"},
      {"#!/bin/sh\nkill -ABRT $$\n", CheckOutcome::Kind::failed, "killed by signal 6"},
      {"#!/nonexistent/interpreter\n", CheckOutcome::Kind::not_run,
       "could not run: No such file or directory"},
  };
  int number = 0;
  for (const Case& c : cases) {
    std::vector<std::string> lines;
    CheckOutcome outcome = run(program("case" + std::to_string(++number), c.text), 30, lines);
    EXPECT_EQ(outcome.kind, c.kind) << c.text;
    EXPECT_EQ(describe_outcome(outcome, 30), c.described);
  }
}

// A check that hangs with a child of its own: at the limit both are killed
// and the run ends; nothing of the group is left.
TEST_F(HealthCheckTest, KillsAHangingCheckWithItsProcessGroup) {
  const std::string pid_file = scratch.path() + "/child.pid";
  // The sleep inherits the script's output and would hold it open for 1000 s if only the shell
  // were killed. Its process ID is written before "started", so the file is complete once that
  // line has arrived.
  const std::string check =
      program("hang", "#!/bin/sh\nsleep 1000 &\necho $! > " + pid_file + "\necho started\nwait\n");
  std::vector<std::string> lines;
  CheckOutcome outcome = run(check, 1, lines);
  EXPECT_EQ(outcome.kind, CheckOutcome::Kind::timed_out);
  EXPECT_EQ(describe_outcome(outcome, 1), "timed out after 1 s");
  EXPECT_EQ(lines, std::vector<std::string>{"started"});
  pid_t child = 0;
  std::ifstream(pid_file) >> child;
  ASSERT_GT(child, 0);
  // Gone, or a zombie that its new parent has yet to reap: never running.
  std::ifstream stat("/proc/" + std::to_string(child) + "/stat");
  std::string pid_word, name, state;
  if (stat >> pid_word >> name >> state) {
    EXPECT_EQ(state, "Z");
  }
}

}  // namespace
