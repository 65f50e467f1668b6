#include "files/backup_copy.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <string>
#include <vector>

#include "scratch_dir.h"

namespace {

class BackupTest : public ::testing::Test {
 protected:
  ScratchDir dir;
  std::string install = dir / "install";
  std::string backup = dir / "backup/1.0";
};

TEST_F(BackupTest, SavesExistingRegularFilesOnceWithTheirPermissionBits) {
  write_text(install + "/bin/scanner", "scanner v1", 0755);
  write_text(install + "/private.key", "secret v1", 0600);
  std::filesystem::create_directories(install + "/adir");
  FileList list = {"new-file", "bin/scanner", "private.key", "adir", "linux"};
  ASSERT_EQ(backup_files(list, install, backup), 0);

  EXPECT_EQ(read_text(backup + "/bin/scanner"), "scanner v1");
  EXPECT_EQ(read_text(backup + "/private.key"), "secret v1");
  EXPECT_EQ(file_status(backup + "/private.key").st_mode & 07777, 0600u);
  EXPECT_EQ(file_status(backup + "/bin/scanner").st_mode & 07777, 0755u);
  EXPECT_FALSE(exists(backup + "/new-file"));
  EXPECT_FALSE(exists(backup + "/adir"));
  EXPECT_FALSE(exists(backup + "/linux"));

  // A second attempt keeps the first saved versions.
  write_text(install + "/bin/scanner", "scanner v2", 0755);
  write_text(install + "/new-file", "added meanwhile");
  ASSERT_EQ(backup_files(list, install, backup), 0);
  EXPECT_EQ(read_text(backup + "/bin/scanner"), "scanner v1");
  EXPECT_EQ(read_text(backup + "/new-file"), "added meanwhile");
}

TEST_F(BackupTest, CopiesOfManyFilesAllGetTheirNames) {
  // More files than the copies that wait together for one sync.
  FileList list;
  for (int i = 0; i < 2100; ++i) {
    list.push_back("plugins/" + std::to_string(i % 7) + "/p" + std::to_string(i) + ".nasl");
    write_text(install + "/" + list.back(), "plugin " + std::to_string(i));
  }
  ASSERT_EQ(backup_files(list, install, backup), 0);
  for (const std::string& path : list)
    ASSERT_EQ(read_text(backup + "/" + path), read_text(install + "/" + path)) << path;
  std::size_t files = 0;
  for (const auto& entry : std::filesystem::recursive_directory_iterator(backup)) {
    EXPECT_EQ(entry.path().string().find('%'), std::string::npos) << entry.path();
    files += entry.is_regular_file();
  }
  EXPECT_EQ(files, list.size());
}

TEST_F(BackupTest, FailsWhenACopyCannotBeMade) {
  write_text(install + "/a", "a");
  write_text(install + "/b", "b");
  write_text(dir / "backup/blocked", "a file where the backup directory should be");
  EXPECT_EQ(backup_files({"a", "b"}, install, dir / "backup/blocked"), -1);
  EXPECT_EQ(backup_files({"../b"}, install, backup), -1);
  EXPECT_EQ(backup_files({std::string(1024, 'n')}, install, backup), -1);
}

TEST_F(BackupTest, BackupFileSavesUnderTheBaseName) {
  dir.enter();
  write_text("vulndata.idx", "index v1", 0640);
  write_text("sub/vulndata.dat", "data v1");
  ASSERT_EQ(backup_file("vulndata.idx", "backup/1.0"), 0);
  ASSERT_EQ(backup_file("sub/vulndata.dat", "backup/1.0"), 0);
  ASSERT_EQ(backup_file("missing.file", "backup/1.0"), 0);
  EXPECT_EQ(read_text("backup/1.0/vulndata.idx"), "index v1");
  EXPECT_EQ(file_status("backup/1.0/vulndata.idx").st_mode & 07777, 0640u);
  EXPECT_EQ(read_text("backup/1.0/vulndata.dat"), "data v1");
  EXPECT_FALSE(exists("backup/1.0/missing.file"));

  write_text("vulndata.idx", "index v2");
  ASSERT_EQ(backup_file("vulndata.idx", "backup/1.0"), 0);
  EXPECT_EQ(read_text("backup/1.0/vulndata.idx"), "index v1");
  write_text("backup/file", "");
  EXPECT_EQ(backup_file("vulndata.idx", "backup/file"), -1);
}

TEST_F(BackupTest, CopiesCutShortAreRemovedAndNothingElse) {
  write_text(backup + "/bin/scanner%partAb12Z9", "half a copy");
  write_text(backup + "/vulndata.dat%partxxxxxx", "half a copy");
  write_text(backup + "/%backup-record%part000000", "half a record");
  write_text(backup + "/bin/scanner", "a whole copy");
  write_text(backup + "/%backup-record", "a record");
  write_text(backup + "/bin/x%partial", "not ours");
  write_text(backup + "/bin/y%partABCDEFG", "not ours");
  ASSERT_EQ(remove_partial_copies(backup), 0);
  EXPECT_EQ(listing(backup), (std::vector<std::string>{"%backup-record", "bin", "bin/scanner",
                                                       "bin/x%partial", "bin/y%partABCDEFG"}));
  EXPECT_EQ(remove_partial_copies(dir / "backup/missing"), 0);
}

}  // namespace
