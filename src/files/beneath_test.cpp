/*
 * Checks that opens, directory creation and file replacement relative to a root descriptor cannot
 * reach anything outside that root. The fixture builds a fresh tree for each test and hands its
 * `root_fd` to the functions under test. Results are then checked twice: through the return value
 * and errno, and by looking at the tree through ordinary paths, where a stray or changed file
 * would show.
 */
#include "files/beneath.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cerrno>
#include <filesystem>
#include <functional>

#include "scratch_dir.h"

namespace {

using OpenFunction = std::function<int(int, const std::string&, int, mode_t)>;

// A directory "root" with a file, a sub-directory, links that stay inside
// and links that lead out to "outside" beside it.
class BeneathTest : public ::testing::Test {
 protected:
  void SetUp() override {
    write_text(dir / "outside/secret", "outside");
    write_text(root + "/inside", "inside");
    write_text(root + "/sub/file", "sub file");
    std::filesystem::create_directory_symlink(dir / "outside", root + "/out-absolute");
    // A relative target is resolved from the directory that holds the link, so this one climbs
    // from root to its sibling "outside".
    std::filesystem::create_directory_symlink("../outside", root + "/out-relative");
    std::filesystem::create_symlink(dir / "outside/secret", root + "/secret-link");
    std::filesystem::create_directory_symlink("sub", root + "/sub-link");
    // Contains ".." and yet stays inside: from root/sub it resolves to root/inside.
    std::filesystem::create_symlink("../inside", root + "/sub/inside-link");
    ::mkfifo((root + "/fifo").c_str(), 0600);
    // With O_PATH the descriptor only marks a place in the tree to resolve paths from; it cannot
    // be read.
    root_fd.reset(::open(root.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
    ASSERT_TRUE(root_fd);
  }

  // The contents read through `fd`, or "" when it is not valid.
  static std::string contents(int fd) {
    // Takes ownership, so the result of an open can be passed in directly and is closed on return.
    UniqueFd owned(fd);
    if (!owned) return "";
    std::string text;
    char buffer[256];
    // A read error ends the loop just as the end of the file does, leaving the text short and the
    // caller's comparison failing.
    for (ssize_t got; (got = ::read(owned.get(), buffer, sizeof buffer)) > 0;)
      text.append(buffer, static_cast<std::size_t>(got));
    return text;
  }

  // Must stay ahead of `root`, whose initializer uses it: members are initialized in the order of
  // their declaration.
  ScratchDir dir;
  std::string root = dir / "root";
  UniqueFd root_fd;
};

TEST_F(BeneathTest, LinksThatLeadOutFailWithExdev) {
  struct Case {
    const char* path;
    int error;
  } cases[] = {
      {"out-absolute/secret", EXDEV}, {"out-relative/secret", EXDEV},      {"secret-link", EXDEV},
      {"../outside/secret", EXDEV},   {"sub/../../outside/secret", EXDEV}, {"missing/file", ENOENT},
      {"inside/file", ENOTDIR},
  };
  for (const OpenFunction& open :
       {OpenFunction(open_beneath), OpenFunction(open_beneath_by_walk)}) {
    for (const Case& c : cases) {
      // Cleared so that a value left by the previous case cannot pass for this one's.
      errno = 0;
      EXPECT_EQ(open(root_fd.get(), c.path, O_RDONLY, 0), -1) << c.path;
      EXPECT_EQ(errno, c.error) << c.path;
      // True for the EXDEV rows only; a missing file or a file used as a directory does not count
      // as leading out.
      EXPECT_TRUE(leads_out_beneath(root_fd.get(), c.path) == (c.error == EXDEV)) << c.path;
    }
    EXPECT_EQ(contents(open(root_fd.get(), "sub/file", O_RDONLY, 0)), "sub file");
    EXPECT_EQ(contents(open(root_fd.get(), "./sub//file", O_RDONLY, 0)), "sub file");
  }
  // Links that stay inside are followed where openat2 resolves them.
  EXPECT_EQ(contents(open_beneath(root_fd.get(), "sub-link/file", O_RDONLY)), "sub file");
  EXPECT_EQ(contents(open_beneath(root_fd.get(), "sub/inside-link", O_RDONLY)), "inside");
  EXPECT_FALSE(leads_out_beneath(root_fd.get(), "sub-link/file"));
  // The walk refuses every link.
  EXPECT_EQ(open_beneath_by_walk(root_fd.get(), "sub-link/file", O_RDONLY), -1);
  // The same error as for a link that leads out, though leads_out_beneath has just said false for
  // this path.
  EXPECT_EQ(errno, EXDEV);
}

TEST_F(BeneathTest, OpenRegularRefusesWhatIsNoRegularFileWithoutBlocking) {
  EXPECT_EQ(contents(open_regular_beneath(root_fd.get(), "inside")), "inside");
  struct Case {
    const char* path;
    int error;
  } cases[] = {{"fifo", EINVAL}, {"sub", EINVAL}, {"missing", ENOENT}, {"secret-link", EXDEV}};
  // No process has the FIFO open for writing, so a plain blocking open for reading would hang here
  // instead of returning EINVAL.
  for (const Case& c : cases) {
    errno = 0;
    EXPECT_EQ(open_regular_beneath(root_fd.get(), c.path), -1) << c.path;
    EXPECT_EQ(errno, c.error) << c.path;
  }
}

TEST_F(BeneathTest, DirectoriesAreCreatedBeneathOnly) {
  UniqueFd made(open_directory_beneath(root_fd.get(), "a/b/c", true));
  ASSERT_TRUE(made);
  EXPECT_TRUE(std::filesystem::is_directory(root + "/a/b/c"));
  // The umask applies to the directories made on the way too: 022 leaves 0755, 077 leaves 0700.
  EXPECT_EQ(file_status(root + "/a/b").st_mode & 0777, 0755 & ~current_umask());
  EXPECT_EQ(open_directory_beneath(root_fd.get(), "x/y", false), -1);
  EXPECT_FALSE(std::filesystem::exists(root + "/x"));
  EXPECT_EQ(open_directory_beneath(root_fd.get(), "out-absolute/new", true), -1);
  EXPECT_EQ(errno, EXDEV);
  EXPECT_FALSE(std::filesystem::exists(dir / "outside/new"));
}

TEST_F(BeneathTest, ReplacementFileTakesThePlaceOfItsTargetOnlyWhenCommitted) {
  {
    ReplacementFile file(root_fd.get(), "inside");
    ASSERT_TRUE(file.valid());
    ASSERT_EQ(::write(file.fd(), "new", 3), 3);
    EXPECT_EQ(read_text(root + "/inside"), "inside");
  }
  // Abandoned: the target is untouched and no temporary file is left.
  EXPECT_EQ(read_text(root + "/inside"), "inside");
  std::size_t entries = 0;
  for (auto& entry : std::filesystem::directory_iterator(root)) {
    EXPECT_EQ(entry.path().filename().string().find(".tmp"), std::string::npos);
    ++entries;
  }
  // The seven that SetUp makes: inside, sub, fifo and the four links directly in root.
  EXPECT_EQ(entries, 7u);

  struct stat before = file_status(root + "/inside");
  ReplacementFile file(root_fd.get(), "inside");
  ASSERT_TRUE(file.valid());
  ASSERT_EQ(::write(file.fd(), "new", 3), 3);
  // name() still leads to the old inode here, as the new data are not under the target's name
  // before commit.
  EXPECT_EQ(file_status(root + "/" + file.name()).st_ino, before.st_ino);
  ASSERT_EQ(file.commit(true), 0);
  EXPECT_EQ(read_text(root + "/inside"), "new");
  // A new inode shows that the target was replaced and not rewritten in place.
  EXPECT_NE(file_status(root + "/inside").st_ino, before.st_ino);

  // A link as target is replaced by the file, its destination untouched.
  ReplacementFile over_link(root_fd.get(), "secret-link");
  ASSERT_TRUE(over_link.valid());
  ASSERT_EQ(over_link.commit(), 0);
  EXPECT_EQ(read_text(dir / "outside/secret"), "outside");
  // symlink_status does not follow links, so a link left in place would fail this check.
  EXPECT_TRUE(
      std::filesystem::is_regular_file(std::filesystem::symlink_status(root + "/secret-link")));
}

TEST_F(BeneathTest, ReplacementFileLeavesADirectoryWhereItsTargetWouldBe) {
  {
    ReplacementFile file(root_fd.get(), "sub");
    ASSERT_TRUE(file.valid());
    // The directory is no obstacle to construction; it is the commit that fails.
    EXPECT_EQ(file.commit(), -1);
    EXPECT_EQ(errno, EISDIR);
  }
  EXPECT_EQ(read_text(root + "/sub/file"), "sub file");
  for (auto& entry : std::filesystem::directory_iterator(root))
    EXPECT_EQ(entry.path().filename().string().find(".tmp"), std::string::npos);
}

TEST_F(BeneathTest, ReplacementFileRefusesPathsThatLeadOut) {
  struct Case {
    // The last two stay inside but are refused as well: "sub/" ends without a file name, and
    // "inside/x" has a regular file as its parent.
    const char* path;
  } cases[] = {{"out-absolute/new"}, {"out-relative/new"}, {"../new"}, {"sub/"}, {"inside/x"}};
  for (const Case& c : cases) {
    ReplacementFile file(root_fd.get(), c.path);
    EXPECT_FALSE(file.valid()) << c.path;
  }
  EXPECT_FALSE(std::filesystem::exists(dir / "outside/new"));
  EXPECT_FALSE(std::filesystem::exists(dir / "new"));
  // Only "secret" may be there, so a leftover under any other name is noticed too.
  EXPECT_EQ(std::distance(std::filesystem::directory_iterator(dir / "outside"),
                          std::filesystem::directory_iterator()),
            1);
}

}  // namespace
