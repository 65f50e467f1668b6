#include "files/file_helpers.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/stat.h>

#include <thread>

#include "files/scratch_dir.h"
#include "files/unique_fd.h"
#include "report/frame_capture.h"

namespace {

namespace fs = std::filesystem;

using MakeDirs = InScratchDir;

TEST_F(MakeDirs, CreatesEveryMissingComponent) {
  EXPECT_EQ(make_dirs("tmp/5.2", 0), 0);
  EXPECT_TRUE(is_directory("tmp/5.2"));
  EXPECT_EQ(make_dirs("tmp/5.2", 0), 0);

  EXPECT_EQ(make_dirs("a/b/c.txt", 1), 0);
  EXPECT_TRUE(is_directory("a/b"));
  EXPECT_FALSE(fs::exists("a/b/c.txt"));
  EXPECT_EQ(make_dirs("plain", 1), 0);
  EXPECT_FALSE(fs::exists("plain"));

  std::string absolute = (dir_ / "x//y").string();
  EXPECT_EQ(make_dirs(absolute, 0), 0);
  EXPECT_TRUE(is_directory((dir_ / "x/y").string()));
}

TEST_F(MakeDirs, RegularFileInThePath) {
  write("f", "data");
  EXPECT_EQ(make_dirs("f/g", 1), 0);  // f exists: EEXIST counts as success
  EXPECT_EQ(create_file("f/g"), -1);
  EXPECT_EQ(make_dirs("f/g", 0), -1);
  EXPECT_EQ(is_file("f"), 1);
  EXPECT_EQ(is_directory("f"), 0);
  EXPECT_EQ(is_file("missing"), 0);
}

using CreateFile = InScratchDir;

TEST_F(CreateFile, TruncatesAndKeepsModesOfExistingFiles) {
  mode_t old_mask = ::umask(022);
  write("existing", "old content");
  ::chmod("existing", 0600);
  {
    UniqueFd fd(create_file("existing"));
    ASSERT_TRUE(fd);
  }
  EXPECT_EQ(fs::file_size("existing"), 0u);
  {
    UniqueFd fd(create_file("new/dir/file"));
    ASSERT_TRUE(fd);
    EXPECT_EQ(::fcntl(fd.get(), F_GETFD) & FD_CLOEXEC, FD_CLOEXEC);
  }
  struct stat info;
  ::stat("existing", &info);
  EXPECT_EQ(info.st_mode & 0777, 0600u);
  ::stat("new/dir/file", &info);
  EXPECT_EQ(info.st_mode & 0777, 0755u);
  ::umask(old_mask);
}

// A descriptor that delivers `bytes` bytes in reads of at most `chunk`.
class Feeder {
 public:
  Feeder(long long bytes, int chunk) {
    int fds[2];
    ::socketpair(AF_UNIX, SOCK_STREAM, 0, fds);
    read_end_.reset(fds[0]);
    int write_fd = fds[1];
    writer_ = std::thread([=] {
      std::string block(chunk, 'x');
      for (long long left = bytes; left > 0; left -= chunk) {
        ::write(write_fd, block.data(), std::min<long long>(left, chunk));
      }
      ::close(write_fd);
    });
  }
  ~Feeder() { writer_.join(); }
  int fd() const { return read_end_.get(); }

 private:
  UniqueFd read_end_;
  std::thread writer_;
};

std::vector<int> percentages(const std::vector<Frame>& frames) {
  std::vector<int> values;
  for (const auto& frame : frames) {
    EXPECT_EQ(frame.kind, MSG_PROGRESS);
    values.push_back(std::stoi(frame.text));
  }
  return values;
}

TEST(CopyFd, LimitsAndCounts) {
  FrameCapture capture;
  Feeder short_input(100, 100);
  EXPECT_EQ(copy_fd(short_input.fd(), -1, 0, 0), 0);
  EXPECT_EQ(copy_fd(short_input.fd(), -1, 10, 0), 10);
  EXPECT_EQ(copy_fd(short_input.fd(), -1, -1, 0), 90);
  EXPECT_TRUE(capture.take().empty());  // no expected size, no progress
  EXPECT_EQ(copy_fd(-1, -1, -1, 0), -1);
}

TEST(CopyFd, ProgressPercentages) {
  FrameCapture capture;
  {
    // Two full reads of an 8192-byte input: "50" then "100".
    int fds[2];
    ::pipe(fds);
    std::string data(8192, 'a');
    ::write(fds[1], data.data(), data.size());
    ::close(fds[1]);
    EXPECT_EQ(copy_fd(fds[0], -1, -1, 8192), 8192);
    ::close(fds[0]);
    EXPECT_EQ(percentages(capture.take()), (std::vector<int>{50, 100}));
  }
  {
    Feeder input(3000, 3000);
    EXPECT_EQ(copy_fd(input.fd(), -1, -1, 1000), 3000);
    EXPECT_EQ(percentages(capture.take()).back(), 100);  // capped, never 300
  }
}

TEST(CopyFd, LargeTransferNeverOverflows) {
  FrameCapture capture;
  const long long size = 30'000'000;
  Feeder input(size, 4096);
  EXPECT_EQ(copy_fd(input.fd(), -1, -1, size), size);
  std::vector<int> values = percentages(capture.take());
  ASSERT_FALSE(values.empty());
  EXPECT_EQ(values.back(), 100);
  for (std::size_t i = 0; i < values.size(); ++i) {
    EXPECT_GE(values[i], 0);
    EXPECT_LE(values[i], 100);
    if (i > 0) {
      EXPECT_GE(values[i], values[i - 1]);
    }
  }
}

using CopyFile = InScratchDir;

TEST_F(CopyFile, CopiesIntoNewDirectories) {
  write("empty", "");
  EXPECT_EQ(copy_file("empty", "copy"), 0);
  EXPECT_TRUE(is_file("copy"));
  write("x.so", std::string(10000, 'z'));
  EXPECT_EQ(copy_file("x.so", "backup/1.0/plugins/x.so"), 10000);
  EXPECT_EQ(read("backup/1.0/plugins/x.so"), std::string(10000, 'z'));
  EXPECT_EQ(copy_file("x.so", "./x.so"), -1);  // onto itself: refused, nothing lost
  EXPECT_EQ(read("x.so"), std::string(10000, 'z'));
  EXPECT_EQ(copy_file("missing", "other"), -1);
  EXPECT_FALSE(fs::exists("other"));
}

}  // namespace
