#include "source/directory_source.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <string>
#include <vector>

#include "files/transfer_check.h"
#include "frame_capture.h"
#include "scratch_dir.h"

namespace {

// Set by a test to make the next fstat() of this process fail, the only way
// to reach the failure of reading an open repository file's status.
bool fail_next_fstat = false;

}  // namespace

// Stands in for the C library's fstat in this test binary; forwards to the
// system unless a test asked for a failure.
extern "C" int fstat(int fd, struct stat* info) noexcept {
  if (fail_next_fstat) {
    fail_next_fstat = false;
    errno = EIO;
    return -1;
  }
  return ::fstatat(fd, "", info, AT_EMPTY_PATH);
}

namespace {

namespace fs = std::filesystem;

class DirectorySourceTest : public InScratchDir {
 protected:
  void SetUp() override {
    InScratchDir::SetUp();
    fs::create_directory("repo");
    saved_umask_ = ::umask(022);
  }
  void TearDown() override {
    ::umask(saved_umask_);
    InScratchDir::TearDown();
  }

  // Fetches with a source for `directory`; progress frames are captured so
  // that they never reach the console.
  static long long fetch(const std::string& directory, const std::string& remote,
                         const std::string& local, long long expected_size = 0) {
    FrameCapture capture;
    return new_directory_source(directory)->fetch(remote, local, expected_size);
  }

  static mode_t mode_of(const std::string& path) {
    struct stat info;
    EXPECT_EQ(::stat(path.c_str(), &info), 0) << path;
    return info.st_mode & 07777;
  }

  mode_t saved_umask_ = 0;
};

TEST_F(DirectorySourceTest, CopiesTheRepositoryFileAndGivesItsSize) {
  write("repo/update.rev", "3.0 3.1 u31.zip 5\n");
  EXPECT_EQ(fetch("repo", "update.rev", "copy"), 18);
  EXPECT_EQ(read("copy"), "3.0 3.1 u31.zip 5\n");
}

// Each failure leaves its own text; a local file that existed before keeps
// its contents unless the copy itself had started.
TEST_F(DirectorySourceTest, EveryFailureLeavesItsText) {
  fs::create_directory("repo/a-directory");
  write("repo/update.rev", "index\n");
  struct Case {
    const char* what;
    std::string directory, remote, local;
    bool fail_status;
    const char* text;
    const char* local_after;  // nullptr: the local path does not exist
  };
  const Case cases[] = {
      {"name too long", std::string(500, 'd'), "update.rev", "local", false, "filename is too long",
       "old local contents"},
      {"missing directory", "no-such-repo", "update.rev", "local", false, "can't open file",
       "old local contents"},
      {"missing file", "repo", "missing.zip", "local", false, "can't open file",
       "old local contents"},
      {"status unreadable", "repo", "update.rev", "local", true, "can't get file information",
       "old local contents"},
      {"local directory missing", "repo", "update.rev", "no-such-dir/local", false,
       "can't create file", nullptr},
      {"local path is a directory", "repo", "update.rev", "repo/a-directory", false,
       "can't create file", nullptr},
      {"read fails during the copy", "repo", "a-directory", "local", false,
       "error transfering file", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    write("local", "old local contents");
    set_error_text("none yet");
    fail_next_fstat = c.fail_status;
    EXPECT_EQ(fetch(c.directory, c.remote, c.local), -1);
    fail_next_fstat = false;
    EXPECT_STREQ(error_text, c.text);
    EXPECT_LT(std::string(error_text).size(), 32u);
    if (c.local_after != nullptr) {
      EXPECT_EQ(read(c.local), c.local_after);
    }
  }
}

// A repository directory that another account can write may hold links to
// files it cannot read itself, FIFOs and devices: none of them is taken, and
// none makes the fetch wait.
TEST_F(DirectorySourceTest, TakesOnlyRegularFilesAndNoLinks) {
  write("private", "root only");
  fs::create_symlink(dir_ / "private", "repo/link.zip");
  fs::create_symlink("/dev/zero", "repo/zero.zip");
  ASSERT_EQ(::mkfifo("repo/fifo.zip", 0600), 0);
  for (const char* remote : {"link.zip", "zero.zip", "fifo.zip"}) {
    SCOPED_TRACE(remote);
    write("local", "old local contents");
    set_error_text("none yet");
    EXPECT_EQ(fetch("repo", remote, "local"), -1);
    EXPECT_STREQ(error_text, "not a regular file");
    EXPECT_EQ(read("local"), "old local contents");
  }
  // A link on the way to the repository is the administrator's own choice.
  write("real/update.rev", "index\n");
  fs::create_directory_symlink("real", "linked-repo");
  EXPECT_EQ(fetch("linked-repo", "update.rev", "local"), 6);
}

TEST_F(DirectorySourceTest, ErrorTextOutlivesALaterSuccess) {
  write("repo/update.rev", "index\n");
  EXPECT_EQ(fetch("repo", "missing.zip", "local"), -1);
  EXPECT_EQ(fetch("repo", "update.rev", "local"), 6);
  EXPECT_STREQ(error_text, "can't open file");
}

// The directory path is used as given: a backslash anywhere makes the
// separator a backslash, and a trailing slash stays in the path.
TEST_F(DirectorySourceTest, JoinsTheNameAsTheDirectoryPathAsks) {
  write("repo/update.rev", "slash-joined\n");
  write("back\\slash\\update.rev", "backslash-joined\n");
  fs::create_directory("back\\slash");
  write("back\\slash/update.rev", "slash-joined\n");

  EXPECT_EQ(fetch("back\\slash", "update.rev", "by-backslash"), 17);
  EXPECT_EQ(read("by-backslash"), "backslash-joined\n");
  EXPECT_EQ(fetch("repo/", "update.rev", "by-double-slash"), 13);
  EXPECT_EQ(read("by-double-slash"), "slash-joined\n");
  EXPECT_EQ(fetch(dir_.string() + "//repo", "update.rev", "by-absolute"), 13);
}

// path + name + 3 may reach 512 but not exceed it.
TEST_F(DirectorySourceTest, NameLimitLiesAt512) {
  const std::string at_limit = std::string(249, 'x') + "/" + std::string(249, 'y');
  ASSERT_EQ(at_limit.size(), 499u);
  fs::create_directories(at_limit);
  write(at_limit + "/update.rev", "far away\n");
  EXPECT_EQ(fetch(at_limit, "update.rev", "near"), 9);
  EXPECT_EQ(read("near"), "far away\n");

  const std::string over_limit = at_limit + "y";
  fs::create_directories(over_limit);
  write(over_limit + "/update.rev", "too far\n");
  EXPECT_EQ(fetch(over_limit, "update.rev", "near"), -1);
  EXPECT_STREQ(error_text, "filename is too long");
  EXPECT_EQ(read("near"), "far away\n");
}

TEST_F(DirectorySourceTest, EmptyFileGivesAnEmptyLocalFile) {
  write("repo/empty.zip", "");
  EXPECT_EQ(fetch("repo", "empty.zip", "local", 100), 0);
  EXPECT_TRUE(fs::exists("local"));
  EXPECT_EQ(fs::file_size("local"), 0u);
}

TEST_F(DirectorySourceTest, LongerLocalFileIsCutToTheRepositoryFile) {
  write("repo/u31.zip", "short");
  write("local", std::string(10000, 'L'));
  EXPECT_EQ(fetch("repo", "u31.zip", "local"), 5);
  EXPECT_EQ(read("local"), "short");
}

TEST_F(DirectorySourceTest, NewLocalFileGetsMode0655LessTheMask) {
  write("repo/u31.zip", "data");
  for (mode_t mask : {022, 027, 0}) {
    SCOPED_TRACE(mask);
    ::umask(mask);
    fs::remove("local");
    ASSERT_EQ(fetch("repo", "u31.zip", "local"), 4);
    EXPECT_EQ(mode_of("local"), 0655 & ~mask);
  }
}

// When the local path names the repository file itself (by the same name, a
// hard link or a symbolic link), truncating it would lose the file.
TEST_F(DirectorySourceTest, RefusesToFetchAFileOntoItself) {
  const std::string contents = "3.0 3.1 u31.zip 5\n";
  write("update.rev", contents);
  fs::create_hard_link("update.rev", "hard-link");
  fs::create_symlink("update.rev", "soft-link");
  for (const char* local : {"update.rev", "./update.rev", "hard-link", "soft-link"}) {
    SCOPED_TRACE(local);
    set_error_text("none yet");
    EXPECT_EQ(fetch(dir_.string(), "update.rev", local), -1);
    EXPECT_STREQ(error_text, "repository file is the target");
    EXPECT_EQ(read("update.rev"), contents);
  }
  EXPECT_EQ(fetch(".", "update.rev", "repo/update.rev"), 18);
}

TEST_F(DirectorySourceTest, ReportsProgressOnlyForAnExpectedSize) {
  write("repo/u31.zip", std::string(10000, 'z'));
  auto progress_of = [](long long expected_size) {
    FrameCapture capture;
    auto source = new_directory_source("repo");
    EXPECT_EQ(source->fetch("u31.zip", "local", expected_size), 10000);
    return capture.take();
  };
  // One report after each block of 4096 bytes, capped at 100.
  EXPECT_EQ(
      progress_of(10000),
      (std::vector<Frame>{{MSG_PROGRESS, "40"}, {MSG_PROGRESS, "81"}, {MSG_PROGRESS, "100"}}));
  EXPECT_EQ(
      progress_of(5000),
      (std::vector<Frame>{{MSG_PROGRESS, "81"}, {MSG_PROGRESS, "100"}, {MSG_PROGRESS, "100"}}));
  EXPECT_EQ(progress_of(0), std::vector<Frame>{});
  // The expected size never decides success.
  EXPECT_EQ(
      progress_of(1),
      (std::vector<Frame>{{MSG_PROGRESS, "100"}, {MSG_PROGRESS, "100"}, {MSG_PROGRESS, "100"}}));
}

TEST_F(DirectorySourceTest, CheckedFetchHashesAndStopsPastTheCap) {
  write("repo/u31.zip", "abc");
  TransferCheck fits(3);
  EXPECT_EQ(new_directory_source("repo")->fetch("u31.zip", "local", 0, &fits), 3);
  EXPECT_EQ(sha256_hex(fits.finish()),
            "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");

  TransferCheck too_small(2);
  set_error_text("none yet");
  EXPECT_EQ(new_directory_source("repo")->fetch("u31.zip", "local", 0, &too_small), -1);
  EXPECT_TRUE(too_small.exceeded());
  EXPECT_STREQ(error_text, "file is larger than allowed");
  EXPECT_LE(read("local").size(), 2u);
}

}  // namespace
