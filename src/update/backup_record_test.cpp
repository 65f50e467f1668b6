#include "update/backup_record.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include "files/scratch_dir.h"

namespace {

BackupRecord sample() {
  BackupRecord record;
  record.from = "1.0";
  record.to = "1.1";
  record.archive = "update-1.1.zip";
  record.saved = {"bin/tool", "odd%name\tx", "vulndata.idx", "vulndata.dat"};
  record.added = {"plugins/new.nasl", "1.1.exe"};
  return record;
}

void expect_same(const BackupRecord& a, const BackupRecord& b) {
  EXPECT_EQ(a.from, b.from);
  EXPECT_EQ(a.to, b.to);
  EXPECT_EQ(a.archive, b.archive);
  EXPECT_EQ(a.saved, b.saved);
  EXPECT_EQ(a.added, b.added);
}

TEST(BackupRecord, TextFormat) {
  EXPECT_EQ(format_backup_record(sample()),
            "scanner-update backup record 1\n"
            "from 1.0\n"
            "to 1.1\n"
            "archive update-1.1.zip\n"
            "saved bin/tool\n"
            "saved odd%25name%09x\n"
            "saved vulndata.idx\n"
            "saved vulndata.dat\n"
            "added plugins/new.nasl\n"
            "added 1.1.exe\n"
            "end\n");
  BackupRecord read;
  ASSERT_EQ(parse_backup_record(format_backup_record(sample()), read), 0);
  expect_same(read, sample());
}

TEST(BackupRecord, ValueEncoding) {
  struct Case {
    std::string value;
    std::string text;
  };
  const Case cases[] = {
      {"plain/path.txt", "plain/path.txt"},        {"a%b", "a%25b"},
      {std::string("\x01\n\x1f", 3), "%01%0A%1F"}, {"space kept", "space kept"},
      {"\xc3\xa9t\xc3\xa9", "\xc3\xa9t\xc3\xa9"},  // UTF-8 as is
  };
  for (const Case& c : cases) {
    EXPECT_EQ(encode_record_value(c.value), c.text);
    EXPECT_EQ(decode_record_value(c.text), c.value);
  }
  // Lower-case hex is read too; a "%" without two hex digits stays.
  EXPECT_EQ(decode_record_value("%2f%zz%4"), "/%zz%4");
}

TEST(BackupRecord, IncompleteOrMalformedRecordsAreRefused) {
  const std::string whole = format_backup_record(sample());
  const std::string cases[] = {
      "",
      whole.substr(0, whole.size() - 4),  // no "end"
      whole.substr(0, whole.size() - 1),  // "end" without its newline
      "scanner-update backup record 2\nfrom a\nto b\narchive c\nend\n",
      "from a\nto b\narchive c\nend\n",
      "scanner-update backup record 1\nto b\narchive c\nend\n",    // no from
      "scanner-update backup record 1\nfrom a\narchive c\nend\n",  // no to
      "scanner-update backup record 1\nfrom a\nto b\nend\n",       // no archive
      "scanner-update backup record 1\nfrom a\nto b\narchive c\nkept x\nend\n",
      "scanner-update backup record 1\nfrom a\nto b\narchive c\nsaved\nend\n",
      whole + "saved late\n",
  };
  for (const std::string& text : cases) {
    BackupRecord record;
    record.from = "untouched";
    EXPECT_EQ(parse_backup_record(text, record), -1) << text;
    EXPECT_EQ(record.from, "untouched");
  }
}

class BackupRecordFile : public InScratchDir {};

TEST_F(BackupRecordFile, WrittenWholeAndReadBack) {
  ASSERT_EQ(write_backup_record("backup/1.0/%backup-record", sample()), -1);  // no directory
  ::mkdir("backup", 0755);
  ::mkdir("backup/1.0", 0755);
  ASSERT_EQ(write_backup_record("backup/1.0/%backup-record", sample()), 0);
  EXPECT_EQ(read("backup/1.0/%backup-record"), format_backup_record(sample()));
  EXPECT_EQ(file_status("backup/1.0/%backup-record").st_mode & 07777, 0644u);
  BackupRecord read_back;
  ASSERT_EQ(read_backup_record("backup/1.0/%backup-record", read_back), 0);
  expect_same(read_back, sample());
  // Nothing but the record is left in the directory.
  int entries = 0;
  for (const auto& entry : std::filesystem::directory_iterator("backup/1.0")) {
    (void)entry;
    ++entries;
  }
  EXPECT_EQ(entries, 1);
}

TEST_F(BackupRecordFile, MissingCutOrLinkedRecordsAreNotRead) {
  BackupRecord record;
  EXPECT_EQ(read_backup_record("no-such-record", record), -1);
  std::string text = format_backup_record(sample());
  write("cut", text.substr(0, text.size() / 2));
  EXPECT_EQ(read_backup_record("cut", record), -1);
  write("whole", text);
  ASSERT_EQ(::symlink("whole", "link"), 0);
  EXPECT_EQ(read_backup_record("link", record), -1);
  ::mkdir("directory", 0755);
  EXPECT_EQ(read_backup_record("directory", record), -1);
  EXPECT_EQ(read_backup_record("whole", record), 0);
}

}  // namespace
