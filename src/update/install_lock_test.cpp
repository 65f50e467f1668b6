#include "update/install_lock.h"

#include <gtest/gtest.h>
#include <sys/sysmacros.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <vector>

#include "frame_capture.h"
#include "scratch_dir.h"

namespace {

using InstallLock = InScratchDir;

// flock locks of two open file descriptions conflict even within one
// process, so a second acquisition here stands for a second run.
TEST_F(InstallLock, HeldUntilItsDescriptorCloses) {
  FrameCapture capture;
  UniqueFd first = acquire_install_lock();
  ASSERT_TRUE(first);
  EXPECT_FALSE(acquire_install_lock());
  EXPECT_EQ(capture.take(), (std::vector<Frame>{{MSG_ERROR, "Another update is running"}}));

  first.reset();
  EXPECT_TRUE(acquire_install_lock());
  EXPECT_EQ(capture.take(), std::vector<Frame>{});
}

// A lock file that cannot be opened is not taken for another run; the
// message gives the system's reason.
TEST_F(InstallLock, UnopenableLockFileIsNamedWithTheReason) {
  struct Case {
    void (*make)();
    std::string reason;
  };
  const Case cases[] = {
      {[] { std::filesystem::create_symlink("elsewhere", ".scanner-update.lock"); },
       std::strerror(ELOOP)},
      {[] { std::filesystem::create_directory(".scanner-update.lock"); }, std::strerror(EISDIR)},
  };
  for (const Case& c : cases) {
    std::filesystem::remove(".scanner-update.lock");
    c.make();
    FrameCapture capture;
    EXPECT_FALSE(acquire_install_lock());
    EXPECT_EQ(capture.take(), (std::vector<Frame>{{MSG_ERROR,
                                                   "Could not open lock file "
                                                   ".scanner-update.lock: " +
                                                       c.reason}}));
  }
  EXPECT_FALSE(std::filesystem::exists("elsewhere"));
}

// The table of locks names each lock's holder by the file's device and
// inode; a waiter ("->") holds nothing, and other kinds of lock are not the
// installation's.
TEST(InstallLockHolder, ReadFromTheTableOfLocks) {
  const dev_t device = makedev(0xfe, 0x01);
  const std::string table =
      "1: POSIX  ADVISORY  WRITE 111 fe:01:42 0 EOF\n"
      "2: FLOCK  ADVISORY  WRITE 222 fe:01:4242 0 EOF\n"
      "2: -> FLOCK  ADVISORY  WRITE 333 fe:01:42 0 EOF\n"
      "3: FLOCK  ADVISORY  WRITE 444 08:01:42 0 EOF\n"
      "4: FLOCK  ADVISORY  WRITE 555 fe:01:42 0 EOF\n";
  EXPECT_EQ(flock_holder_in(table, device, 42), 555);
  EXPECT_EQ(flock_holder_in(table, device, 4242), 222);
  EXPECT_EQ(flock_holder_in(table, device, 7), 0);
  EXPECT_EQ(flock_holder_in(table, makedev(8, 1), 42), 444);
  EXPECT_EQ(flock_holder_in("1: FLOCK  ADVISORY  WRITE 0 fe:01:42 0 EOF\n", device, 42), 0);
  EXPECT_EQ(flock_holder_in("", device, 42), 0);
}

// A lock held by a process that is none of the installation's programs
// (here the test itself, whose program lies elsewhere) is not named.
TEST_F(InstallLock, AHolderOutsideTheInstallationIsNotNamed) {
  UniqueFd first = acquire_install_lock();
  ASSERT_TRUE(first);
  EXPECT_EQ(lock_holder_text(".scanner-update.lock"), std::nullopt);
}

}  // namespace
