#include "update/install_lock.h"

#include <gtest/gtest.h>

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

}  // namespace
