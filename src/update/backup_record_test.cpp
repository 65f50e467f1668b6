/*
 * Exercises the text form of backup records and their life on disk: formatting and parsing must
 * mirror each other, a file is either whole or refused, and records are found again by the
 * revision they lead to. The string tests need no files. The InScratchDir tests use relative paths
 * such as backup/1.0 and go from writing and reading one record, through searching several
 * directories, to moving whole backup directories aside for an image and back. Most tests start
 * from one sample record and change just the fields they are about.
 */
#include "update/backup_record.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <filesystem>

#include "scratch_dir.h"

namespace {

// The baseline leaves modes and the two image flags untouched, so its text has no mode, kind or
// current-revision line. One added path holds a space, which must survive because a value runs to
// the end of its line.
BackupRecord sample_record() {
  BackupRecord record;
  record.from = "1.0";
  record.to = "1.1";
  record.archive = "update-1.1.zip";
  record.saved = {"bin/scanner", "vulndata.idx", "vulndata.dat"};
  record.added = {"plugins/new plugin.nasl", "linux"};
  return record;
}

// Compares the lists in order, so a record whose paths come back in another order counts as
// different. The flags full_image and without_current_revision are not part of the comparison; a
// test that sets them has to check them itself.
bool same(const BackupRecord& a, const BackupRecord& b) {
  // Equal sizes must be established first, since the loop indexes b.modes with positions taken
  // from a.modes.
  if (a.modes.size() != b.modes.size()) return false;
  for (std::size_t at = 0; at < a.modes.size(); ++at) {
    if (a.modes[at].path != b.modes[at].path || a.modes[at].mode != b.modes[at].mode) return false;
  }
  return a.from == b.from && a.to == b.to && a.archive == b.archive && a.saved == b.saved &&
         a.added == b.added;
}

// Pins the exact bytes, because files already on disk have to stay readable: changing the item
// order, the first line or the final newline changes the format.
TEST(BackupRecord, TextHasOneItemPerLineAndEndsWithEnd) {
  EXPECT_EQ(format_backup_record(sample_record()),
            "scanner-update backup record 1\n"
            "from 1.0\n"
            "to 1.1\n"
            "archive update-1.1.zip\n"
            "saved bin/scanner\n"
            "saved vulndata.idx\n"
            "saved vulndata.dat\n"
            "added plugins/new plugin.nasl\n"
            "added linux\n"
            "end\n");
}

// Control bytes would break the one-item-per-line form, and a bare percent would be ambiguous when
// decoding, so both become a percent sign and two uppercase hex digits. Spaces and bytes above
// 0x7f stay as they are.
TEST(BackupRecord, PathsWithControlBytesOrPercentAreEncoded) {
  struct Case {
    std::string path;
    std::string encoded;
  } cases[] = {
      {"plain/path", "plain/path"},
      {"new\nline", "new%0Aline"},
      {"100%", "100%25"},
      {std::string("tab\tand\x1f", 8), "tab%09and%1F"},
      {"caf\xc3\xa9 x", "caf\xc3\xa9 x"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(encode_record_path(c.path), c.encoded) << c.encoded;
    EXPECT_EQ(decode_record_path(c.encoded), c.path) << c.encoded;
  }
  // Decoding is more lenient than encoding: it takes lowercase hex digits too, although the
  // encoder writes uppercase.
  EXPECT_EQ(decode_record_path("lower%0a"), "lower\n");
  // A percent sign must be followed by two hex digits. No digit, one digit at the end and a
  // non-hex digit each fail the whole path instead of being taken literally.
  for (const char* malformed : {"%", "%4", "%G1", "x%2"})
    EXPECT_EQ(decode_record_path(malformed), std::nullopt) << malformed;
}

TEST(BackupRecord, ReadsBackWhatItWrites) {
  BackupRecord record = sample_record();
  // Written raw, this name would split into two lines and its percent sign would start a false
  // escape, so the round trip depends on the encoding.
  record.added.push_back("odd\r\n%name");
  std::optional<BackupRecord> parsed = parse_backup_record(format_backup_record(record));
  ASSERT_TRUE(parsed);
  EXPECT_TRUE(same(*parsed, record));
}

TEST(BackupRecord, KeepsTheWholeModeOfSavedSetIdFiles) {
  BackupRecord record = sample_record();
  // 04755 carries the set-user-ID bit and 02711 the set-group-ID bit, both above the usual nine
  // permission bits; a mask of 0777 would lose them.
  record.modes = {{"bin/scanner", 04755}, {"bin/odd name\n", 02711}};
  const std::string text = format_backup_record(record);
  // The leading newline and the trailing end line fix the place of the mode items: together, in
  // list order, as the last items. Modes are octal without a leading zero.
  EXPECT_NE(text.find("\nmode 4755 bin/scanner\nmode 2711 bin/odd name%0A\nend\n"),
            std::string::npos)
      << text;
  std::optional<BackupRecord> parsed = parse_backup_record(text);
  ASSERT_TRUE(parsed);
  EXPECT_TRUE(same(*parsed, record));
  EXPECT_EQ(recorded_mode(*parsed, "bin/scanner"), 04755u);
  // The lookup takes the decoded path, with its real newline, not the %0A form that stands in the
  // text.
  EXPECT_EQ(recorded_mode(*parsed, "bin/odd name\n"), 02711u);
  EXPECT_EQ(recorded_mode(*parsed, "vulndata.idx"), std::nullopt);
  // In turn: no path, a digit that is not octal, a value above 07777, an empty mode, an empty path
  // and a sign. One such line makes the whole record unreadable, so a wrong mode is never passed
  // on.
  for (const char* malformed : {"mode 4755\n", "mode 9755 a\n", "mode 17777 a\n", "mode  a\n",
                                "mode 4755 \n", "mode -1 a\n"}) {
    EXPECT_EQ(
        parse_backup_record("scanner-update backup record 1\n" + std::string(malformed) + "end\n"),
        std::nullopt)
        << malformed;
  }
}

TEST(BackupRecord, OnlyAWholeRecordIsComplete) {
  std::string whole = format_backup_record(sample_record());
  // The end line is what proves that a record was not cut short. Dropping 4 bytes removes "end\n"
  // entirely; dropping 1 leaves "end" without its newline, which still counts as incomplete.
  struct Case {
    const char* what;
    std::string text;
  } cases[] = {
      {"empty", ""},
      {"cut before the end line", whole.substr(0, whole.size() - 4)},
      {"cut inside the end line", whole.substr(0, whole.size() - 1)},
      {"another first line",
       "scanner-update backup record 2\n" + whole.substr(whole.find('\n') + 1)},
      {"something after the end", whole + "saved x\n"},
      {"a malformed path", "scanner-update backup record 1\nsaved a%zz\nend\n"},
      {"an item without value", "scanner-update backup record 1\nsaved\nend\n"},
  };
  for (const Case& c : cases) EXPECT_EQ(parse_backup_record(c.text), std::nullopt) << c.what;
  // Items a later version may add are passed over.
  std::optional<BackupRecord> later =
      parse_backup_record("scanner-update backup record 1\nfrom 2\nnote x y\nend\n");
  ASSERT_TRUE(later);
  EXPECT_EQ(later->from, "2");
}

TEST_F(InScratchDir, BackupRecordIsWrittenWholeBesideTheSavedFiles) {
  BackupRecord read_back;
  // Reading has three results: 0 when there is no record, here not even a directory, 1 when a
  // whole one was read, and -1 when a file is there but cannot be used.
  EXPECT_EQ(read_backup_record("backup/1.0", read_back), 0);
  ::mkdir("backup", 0755);
  ::mkdir("backup/1.0", 0755);
  ASSERT_EQ(write_backup_record("backup/1.0", sample_record()), 0);
  EXPECT_EQ(read_text("backup/1.0/%backup-record"), format_backup_record(sample_record()));
  ASSERT_EQ(read_backup_record("backup/1.0", read_back), 1);
  EXPECT_TRUE(same(read_back, sample_record()));
  // Nothing but the record is left in the directory.
  EXPECT_EQ(std::distance(std::filesystem::directory_iterator("backup/1.0"),
                          std::filesystem::directory_iterator()),
            1);

  // Without its end line the file must give -1, not 0, so that a damaged record is not mistaken
  // for an absent one.
  write("backup/1.0/%backup-record", "scanner-update backup record 1\nfrom 1.0\n");
  EXPECT_EQ(read_backup_record("backup/1.0", read_back), -1);
  // Writing does not create the directory; the caller has to make it first.
  EXPECT_EQ(write_backup_record("backup/missing", sample_record()), -1);
}

TEST_F(InScratchDir, ARecordLongerThanOneWrittenPieceIsTheSameText) {
  BackupRecord record = sample_record();
  // Paths of every length up to the longest, some with bytes to encode:
  // lines end on and across the boundaries of the pieces written.
  for (std::size_t length = 1; length <= 1024; ++length) {
    // The letter changes with the length, so neighbouring lines differ and a lost or repeated
    // piece shows up. Length 77 is a multiple of both 7 and 11 and gets both special bytes.
    std::string path(length, static_cast<char>('a' + length % 26));
    if (length % 7 == 0) path[length / 2] = '%';
    if (length % 11 == 0) path[0] = '\n';
    (length % 3 == 0 ? record.added : record.saved).push_back(path);
  }
  std::filesystem::create_directories("backup/1.0");
  ASSERT_EQ(write_backup_record("backup/1.0", record), 0);
  // Guards the test itself: the paths alone add up to 524,800 bytes, well over the 196,608 asked
  // for here, so the text cannot fit in one 64 KiB piece.
  EXPECT_GT(read_text("backup/1.0/%backup-record").size(), 3U * 64 * 1024);
  EXPECT_EQ(read_text("backup/1.0/%backup-record"), format_backup_record(record));
}

TEST_F(InScratchDir, ARecordNotCommittedLeavesTheEarlierOneAndNoTemporaryFile) {
  std::filesystem::create_directories("backup/1.0");
  ASSERT_EQ(write_backup_record("backup/1.0", sample_record()), 0);
  {
    BackupRecord other = sample_record();
    other.to = "1.2";
    // The writer goes out of scope without being committed, which must discard what it wrote and
    // leave the committed record in place.
    BackupRecordWriter writer("backup/1.0", other);
    // These lines come to about 400 KB, far more than one 64 KiB piece, so the abandoned record is
    // not merely a small unwritten buffer.
    for (int i = 0; i < 20000; ++i) writer.add("saved", "plugins/p" + std::to_string(i));
  }
  EXPECT_EQ(read_text("backup/1.0/%backup-record"), format_backup_record(sample_record()));
  EXPECT_EQ(std::distance(std::filesystem::directory_iterator("backup/1.0"),
                          std::filesystem::directory_iterator()),
            1);
}

// Writes a complete record of the step `from` -> `to` into `dir`.
void put_record(const std::string& dir, const std::string& from, const std::string& to) {
  BackupRecord record = sample_record();
  record.from = from;
  record.to = to;
  std::filesystem::create_directories(dir);
  // A failed ASSERT returns from this helper alone; the calling test carries on and fails at its
  // later expectations.
  ASSERT_EQ(write_backup_record(dir, record), 0);
}

// Keeps the order in which the records were found, without sorting, so comparing the result also
// checks that order.
std::vector<std::string> dirs_leading_to(const std::string& installation,
                                         const std::string& revision) {
  std::vector<std::string> dirs;
  for (const StepBackup& found : find_records_leading_to(installation, revision)) {
    EXPECT_EQ(found.record.to, revision);
    dirs.push_back(found.dir);
  }
  return dirs;
}

TEST_F(InScratchDir, OnlyARecordInItsStepsOwnDirectoryLeadsToARevision) {
  EXPECT_TRUE(dirs_leading_to(".", "1.1").empty());  // no backup/ at all
  put_record("backup/1.0", "1.0", "1.1");
  put_record("backup/0.9", "0.9", "1.0");
  put_record("backup/copy", "1.0", "1.1");  // not the directory of its step
  std::filesystem::create_directories("elsewhere/0.8");
  // This record is whole and its directory name fits its step, so the link is the one reason to
  // pass it over.
  put_record("elsewhere/0.8", "0.8", "1.1");
  ::symlink("../elsewhere/0.8", "backup/0.8");  // a link is no backup directory
  ::mkdir("backup/0.7", 0755);                  // a record cut short
  write("backup/0.7/%backup-record", "scanner-update backup record 1\nfrom 0.7\nto 1.1\n");
  EXPECT_EQ(dirs_leading_to(".", "1.1"), std::vector<std::string>{"backup/1.0"});
  EXPECT_EQ(dirs_leading_to(".", "1.0"), std::vector<std::string>{"backup/0.9"});
  EXPECT_TRUE(dirs_leading_to(".", "1.2").empty());
  // Another installation directory names the same records.
  EXPECT_EQ(dirs_leading_to(std::filesystem::current_path().string(), "1.1"),
            std::vector<std::string>{"backup/1.0"});

  // Two steps to the same revision, in name order.
  put_record("backup/0.5", "0.5", "1.1");
  // backup/0.5 was made last yet comes first, so the order follows the names and not the time of
  // creation.
  EXPECT_EQ(dirs_leading_to(".", "1.1"), (std::vector<std::string>{"backup/0.5", "backup/1.0"}));
}

}  // namespace

TEST(BackupRecordOfAnImage, ItsTwoItemsAreWrittenReadAndPassedOverByStepRecords) {
  BackupRecord image = sample_record();
  image.from = kNoRevisionWord;
  image.archive = "full-1.1.zip";
  image.full_image = true;
  image.without_current_revision = true;
  const std::string text = format_backup_record(image);
  // Pins the place of the two items: straight after the archive and before the first saved path.
  EXPECT_NE(text.find("\narchive full-1.1.zip\nkind full-image\ncurrent-revision none\nsaved "),
            std::string::npos);
  std::optional<BackupRecord> read = parse_backup_record(text);
  ASSERT_TRUE(read);
  EXPECT_TRUE(same(*read, image));
  EXPECT_TRUE(read->full_image);
  EXPECT_TRUE(read->without_current_revision);

  // A record of a step reads as it always did: neither item.
  read = parse_backup_record(format_backup_record(sample_record()));
  ASSERT_TRUE(read);
  EXPECT_FALSE(read->full_image);
  EXPECT_FALSE(read->without_current_revision);
  // Other values of the items say neither.
  read = parse_backup_record(
      "scanner-update backup record 1\nfrom 1.0\nto 1.1\narchive a.zip\nkind step\n"
      "current-revision 1.0\nend\n");
  ASSERT_TRUE(read);
  EXPECT_FALSE(read->full_image);
  EXPECT_FALSE(read->without_current_revision);
}

namespace {

// Sorted because directory iteration has no defined order. The error code makes a missing
// directory give an empty list instead of an exception, so an empty result does not prove that the
// directory exists.
std::vector<std::string> names_in(const std::string& directory) {
  std::vector<std::string> names;
  std::error_code ignored;
  for (const auto& entry : std::filesystem::directory_iterator(directory, ignored))
    names.push_back(entry.path().filename().string());
  std::sort(names.begin(), names.end());
  return names;
}

}  // namespace

TEST_F(InScratchDir, AnImageSetsTheEarlierBackupsAsideAndItsUndoPutsThemBack) {
  for (const char* from : {"1.0", "1.1", "1.3"}) {
    // The sample's target stays 1.1 for all three, whatever their start, so a search for 1.1
    // counts how many backups are in reach.
    BackupRecord record = sample_record();
    record.from = from;
    ASSERT_EQ(std::filesystem::create_directories(step_backup_dir(from)), true);
    ASSERT_EQ(write_backup_record(step_backup_dir(from), record), 0);
  }
  // The image from 1.3 keeps its own directory (and what an earlier attempt
  // saved there) where it is; again is the same.
  const std::string image = step_backup_dir("1.3");
  for (int attempt = 0; attempt < 2; ++attempt) {
    ASSERT_EQ(set_aside_earlier_backups(image), 0);
    EXPECT_EQ(names_in(kBackupDir), std::vector<std::string>{"1.3"});
    EXPECT_EQ(names_in(image + "/" + kEarlierBackupsName),
              (std::vector<std::string>{"1.0", "1.1"}));
  }
  // Only the image's own record is met (each of the three leads to 1.1).
  EXPECT_EQ(find_records_leading_to(".", "1.1").size(), 1u);
  // Back again, with their records; a second call finds none and is fine.
  ASSERT_EQ(restore_earlier_backups(image), 0);
  EXPECT_EQ(names_in(kBackupDir), (std::vector<std::string>{"1.0", "1.1", "1.3"}));
  // The directory that held the earlier backups is gone as well, not just emptied.
  EXPECT_EQ(names_in(image), std::vector<std::string>{kBackupRecordName});
  EXPECT_EQ(find_records_leading_to(".", "1.1").size(), 3u);
  EXPECT_EQ(restore_earlier_backups(image), 0);
  // A backup of the same name standing again is left alone, the earlier
  // one kept where it waits.
  ASSERT_EQ(set_aside_earlier_backups(image), 0);
  std::filesystem::create_directories(step_backup_dir("1.1"));
  // Cleared so that the EEXIST below can only come from this call.
  errno = 0;
  EXPECT_EQ(restore_earlier_backups(image), -1);
  EXPECT_EQ(errno, EEXIST);
  // The sum is 4 whether or not 1.0 was moved back before the clash over 1.1: two names waiting
  // and two standing, or one and three. Either way nothing is lost.
  EXPECT_EQ(names_in(image + "/" + kEarlierBackupsName).size() + names_in(kBackupDir).size(), 4u);
  EXPECT_TRUE(
      std::filesystem::exists(image + "/" + kEarlierBackupsName + "/1.1/" + kBackupRecordName));
  // Without earlier backups nothing is made.
  std::filesystem::remove_all(kBackupDir);
  std::filesystem::create_directories(image);
  EXPECT_EQ(set_aside_earlier_backups(image), 0);
  EXPECT_EQ(names_in(image), std::vector<std::string>{});
}
