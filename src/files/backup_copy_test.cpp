/*
 * Runs the backup functions on real files below a scratch directory and compares contents,
 * permission bits and inode numbers of the installed file and its backup. Contents alone cannot
 * tell a hard link from a copy, so the tests that care about the form compare inodes or change the
 * installed file and read the backup again. Several tests repeat a call after changing the
 * installed file, because a backup that exists must survive a later attempt. Others feed in paths
 * that are missing, blocked or lead out, to separate what is skipped with 0 from what fails with
 * -1.
 */
#include "files/backup_copy.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <filesystem>
#include <string>
#include <vector>

#include "scratch_dir.h"

namespace {

class BackupTest : public ::testing::Test {
 protected:
  // Must stay declared before the two paths: members are initialized in declaration order, and
  // both initializers use it.
  ScratchDir dir;
  std::string install = dir / "install";
  std::string backup = dir / "backup/1.0";
};

TEST_F(BackupTest, SavesExistingRegularFilesOnceWithTheirPermissionBits) {
  write_text(install + "/bin/scanner", "scanner v1", 0755);
  write_text(install + "/private.key", "secret v1", 0600);
  std::filesystem::create_directories(install + "/adir");
  // Two of these names do not exist and one is a directory. They must be passed over without
  // failing the call, so a list may name files that a step is about to add.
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
  // The rule holds per file, not per directory: this one had no backup after the first call, so
  // the second call saves it while leaving the scanner's backup alone.
  write_text(install + "/new-file", "added meanwhile");
  ASSERT_EQ(backup_files(list, install, backup), 0);
  EXPECT_EQ(read_text(backup + "/bin/scanner"), "scanner v1");
  EXPECT_EQ(read_text(backup + "/new-file"), "added meanwhile");
}

TEST_F(BackupTest, SetIdFilesAreSavedByCopyWithoutTheirSetIdBits) {
  write_text(install + "/bin/setuid", "setuid v1", 04755);
  write_text(install + "/bin/setgid", "setgid v1", 02711);
  write_text(install + "/bin/plain", "plain v1", 0755);
  FileList list = {"bin/setuid", "bin/setgid", "bin/plain"};
  for (BackupForm form : {BackupForm::copy, BackupForm::link_where_safe}) {
    // Without this the second round would find the first round's copies, keep them, and never try
    // the link form.
    std::filesystem::remove_all(backup);
    std::vector<SavedMode> modes;
    ASSERT_EQ(backup_files(list, install, backup, form, &modes), 0);
    // The set-id bits are 06000: 04755 without them is 0755, and 02711 is 0711.
    EXPECT_EQ(file_status(backup + "/bin/setuid").st_mode & 07777, 0755u);
    EXPECT_EQ(file_status(backup + "/bin/setgid").st_mode & 07777, 0711u);
    EXPECT_EQ(file_status(backup + "/bin/plain").st_mode & 07777, 0755u);
    // Never the installed inode, which keeps its bits until replaced.
    EXPECT_NE(file_status(backup + "/bin/setuid").st_ino,
              file_status(install + "/bin/setuid").st_ino);
    // The bits are dropped from the copy alone; the installed program has to go on working until
    // it is replaced.
    EXPECT_EQ(file_status(install + "/bin/setuid").st_mode & 07777, 04755u);
    EXPECT_EQ(read_text(backup + "/bin/setuid"), "setuid v1");
    // The plain file gets no entry, and the entries follow the order of the list. The size is
    // asserted because the lines below index both entries.
    ASSERT_EQ(modes.size(), 2u);
    EXPECT_EQ(modes[0].path, "bin/setuid");
    EXPECT_EQ(modes[0].mode, 04755u);
    EXPECT_EQ(modes[1].path, "bin/setgid");
    EXPECT_EQ(modes[1].mode, 02711u);
    // The plain file may still be a link where links are allowed.
    if (form == BackupForm::link_where_safe) {
      EXPECT_EQ(file_status(backup + "/bin/plain").st_ino,
                file_status(install + "/bin/plain").st_ino);
    }
  }
}

TEST_F(BackupTest, PrivateDirectoryIsMadeOrTightened) {
  const std::string made = dir / "made";
  ASSERT_EQ(make_private_directory(made), 0);
  EXPECT_EQ(file_status(made).st_mode & 07777, 0700u);
  const std::string open = dir / "open";
  std::filesystem::create_directory(open);
  ::chmod(open.c_str(), 0755);
  ASSERT_EQ(make_private_directory(open), 0);
  EXPECT_EQ(file_status(open).st_mode & 07777, 0700u);
  // The link's target is widened to 0755 again before the call, so a chmod that went through the
  // link would show up as 0700 below.
  const std::string link = dir / "link";
  std::filesystem::create_directory_symlink(open, link);
  ::chmod(open.c_str(), 0755);
  EXPECT_EQ(make_private_directory(link), -1);
  EXPECT_EQ(file_status(open).st_mode & 07777, 0755u);
}

TEST_F(BackupTest, CopiesOfManyFilesAllGetTheirNames) {
  // More files than the copies that wait together for one sync.
  FileList list;
  for (int i = 0; i < 2100; ++i) {
    // Spreads the files over seven directories while the number keeps each name unique: i = 9
    // gives plugins/2/p9.nasl.
    list.push_back("plugins/" + std::to_string(i % 7) + "/p" + std::to_string(i) + ".nasl");
    write_text(install + "/" + list.back(), "plugin " + std::to_string(i));
  }
  for (BackupForm form : {BackupForm::copy, BackupForm::link_where_safe}) {
    std::filesystem::remove_all(backup);
    ASSERT_EQ(backup_files(list, install, backup, form), 0);
    for (const std::string& path : list)
      ASSERT_EQ(read_text(backup + "/" + path), read_text(install + "/" + path)) << path;
    std::size_t files = 0;
    for (const auto& entry : std::filesystem::recursive_directory_iterator(backup)) {
      // A copy that never left its temporary name still has "%part" in it. The whole path is
      // searched, so the scratch directory's own path must be free of "%" too.
      EXPECT_EQ(entry.path().string().find('%'), std::string::npos) << entry.path();
      files += entry.is_regular_file();
    }
    // Directories add 0 to the count, so a stray extra file makes it differ from the list even if
    // its name looks ordinary.
    EXPECT_EQ(files, list.size());
  }
}

// Inode numbers are unique only within one file system, hence the device is compared as well.
bool same_file(const std::string& first, const std::string& second) {
  struct stat one = file_status(first);
  struct stat other = file_status(second);
  return one.st_dev == other.st_dev && one.st_ino == other.st_ino;
}

// Replaces `path` as extraction does: a new file renamed over it.
void replace_by_rename(const std::string& path, const std::string& text) {
  // Mode 0600 differs from the scanner's 0750, so the backup's mode later shows which inode it
  // holds. A failed assertion in this helper leaves the helper only; the calling test carries on.
  write_text(path + ".new", text, 0600);
  ASSERT_EQ(::rename((path + ".new").c_str(), path.c_str()), 0);
}

TEST_F(BackupTest, LinkedBackupsKeepTheOriginalOnceTheFileIsReplacedByRename) {
  write_text(install + "/bin/scanner", "scanner v1", 0750);
  write_text(install + "/plugins/a.nasl", "a v1", 0600);
  FileList list = {"bin/scanner", "plugins/a.nasl", "new-file"};
  ASSERT_EQ(backup_files(list, install, backup, BackupForm::link_where_safe), 0);
  EXPECT_TRUE(same_file(backup + "/bin/scanner", install + "/bin/scanner"));
  EXPECT_TRUE(same_file(backup + "/plugins/a.nasl", install + "/plugins/a.nasl"));
  EXPECT_FALSE(exists(backup + "/new-file"));

  // The rename gives the installed name a new inode, while the old one lives on through its link
  // in the backup.
  replace_by_rename(install + "/bin/scanner", "scanner v2");
  replace_by_rename(install + "/plugins/a.nasl", "a v2");
  EXPECT_EQ(read_text(backup + "/bin/scanner"), "scanner v1");
  EXPECT_EQ(file_status(backup + "/bin/scanner").st_mode & 07777, 0750u);
  EXPECT_EQ(read_text(backup + "/plugins/a.nasl"), "a v1");
  EXPECT_EQ(file_status(backup + "/plugins/a.nasl").st_mode & 07777, 0600u);
  // A second attempt keeps the first saved versions.
  ASSERT_EQ(backup_files(list, install, backup, BackupForm::link_where_safe), 0);
  EXPECT_EQ(read_text(backup + "/bin/scanner"), "scanner v1");
}

TEST_F(BackupTest, FilesWrittenInPlaceAreCopiedEvenWhereLinksAreAllowed) {
  // A leading "./" must not hide such a file. The names in the second loop show that the match is
  // on the whole path: the same name in a sub-directory or with a suffix does not count.
  const std::vector<std::string> in_place = {"vulndata.idx", "vulndata.dat", "UpdateNotes",
                                             "./vulndata.dat"};
  for (const std::string& name : in_place) EXPECT_TRUE(is_written_in_place(name)) << name;
  for (const char* name : {"sub/vulndata.idx", "vulndata.idx.old", "notes"})
    EXPECT_FALSE(is_written_in_place(name)) << name;

  FileList list = {"vulndata.idx", "vulndata.dat", "UpdateNotes", "plugin.nasl"};
  for (const std::string& name : list) write_text(install + "/" + name, name + " v1", 0640);
  ASSERT_EQ(backup_files(list, install, backup, BackupForm::link_where_safe), 0);
  for (const std::string name : {"vulndata.idx", "vulndata.dat", "UpdateNotes"}) {
    EXPECT_FALSE(same_file(backup + "/" + name, install + "/" + name)) << name;
    // Changed in place, the installed file leaves its backup as it was.
    write_text(install + "/" + name, "changed in place");
    EXPECT_EQ(read_text(backup + "/" + name), name + " v1");
    EXPECT_EQ(file_status(backup + "/" + name).st_mode & 07777, 0640u);
  }
  // The fourth file went through the same call, so the form is chosen file by file.
  EXPECT_TRUE(same_file(backup + "/plugin.nasl", install + "/plugin.nasl"));
}

TEST_F(BackupTest, CopiesAreFilesOfTheirOwn) {
  write_text(install + "/plugin.nasl", "plugin v1", 0644);
  ASSERT_EQ(backup_files({"plugin.nasl"}, install, backup, BackupForm::copy), 0);
  EXPECT_FALSE(same_file(backup + "/plugin.nasl", install + "/plugin.nasl"));
  write_text(install + "/plugin.nasl", "changed in place");
  EXPECT_EQ(read_text(backup + "/plugin.nasl"), "plugin v1");
}

TEST_F(BackupTest, FailsWhenACopyCannotBeMade) {
  write_text(install + "/a", "a");
  write_text(install + "/b", "b");
  // A regular file holds the name, so no directory can be made or opened there.
  write_text(dir / "backup/blocked", "a file where the backup directory should be");
  EXPECT_EQ(backup_files({"a", "b"}, install, dir / "backup/blocked"), -1);
  // Nothing exists at that place, and a merely missing file would give 0; leaving the installation
  // is a failure in itself.
  EXPECT_EQ(backup_files({"../b"}, install, backup), -1);
  // Far above the 255 bytes that Linux file systems usually allow for a name, so the lookup fails
  // with something other than "no such file" and must not pass for a missing file.
  EXPECT_EQ(backup_files({std::string(1024, 'n')}, install, backup), -1);
}

TEST_F(BackupTest, BackupFileSavesUnderTheBaseName) {
  dir.enter();
  write_text("vulndata.idx", "index v1", 0640);
  write_text("sub/vulndata.dat", "data v1");
  ASSERT_EQ(backup_file("vulndata.idx", "backup/1.0"), 0);
  // The "sub/" part is dropped: the backup is looked for directly in backup/1.0.
  ASSERT_EQ(backup_file("sub/vulndata.dat", "backup/1.0"), 0);
  // As with backup_files, a missing source is no failure and leaves nothing behind.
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
  // A leftover is told by "%part" followed by exactly six characters at the end of the name.
  // "%partial" has three after it and "%partABCDEFG" seven, so both stay, and so does
  // "%backup-record", whose "%" alone is no mark. Leftovers lie at the top and one level down to
  // show that the search descends.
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
  // A backup directory that was never made has nothing to remove, which counts as success.
  EXPECT_EQ(remove_partial_copies(dir / "backup/missing"), 0);
}

}  // namespace
