/*
 * Checks the listing of archives, the parsing of entry names, extraction and the removal of
 * leftovers, mostly against real zip files built in a scratch directory. make_zip() writes sound
 * archives, while two further helpers write entries whose recorded CRC or size disagrees with the
 * data. An entry name may carry mode, owner and group after percent signs, as in
 * `lib/x.so%0755%12%34`, and the tests follow these fields from parsing to the installed file.
 * Tests that need files of other owners are skipped unless run as root.
 */
#include "files/archive.h"

#include <gtest/gtest.h>
#include <minizip/zip.h>
#include <zlib.h>

#include <utility>
#include <vector>

#include "deflated_archive.h"
#include "files/transfer_buffer.h"
#include "files/zip_writer.h"
#include "scratch_dir.h"

namespace {

using Entries = std::vector<std::pair<std::string, std::string>>;

// Returns `path` so that a call can stand directly in a table of cases. The checks are EXPECT
// because gtest's ASSERT macros need a function that returns void; a failed write is recorded and
// the test goes on.
std::string make_zip(const std::string& path, const Entries& entries,
                     const std::optional<std::string>& comment = std::nullopt) {
  ZipWriter zip(path);
  for (const auto& [name, data] : entries) EXPECT_TRUE(zip.add(name, data)) << name;
  EXPECT_TRUE(zip.close(comment));
  return path;
}

// A stored entry whose recorded CRC does not match its data.
std::string make_zip_with_bad_crc(const std::string& path, const std::string& name,
                                  const std::string& data) {
  zipFile zip = zipOpen(path.c_str(), APPEND_STATUS_CREATE);
  zip_fileinfo info{};
  // Method 0 stores the data, and the final 1 asks for raw mode, in which minizip takes the size
  // and CRC from the closing call instead of computing them. That is what lets a wrong CRC into
  // the record.
  zipOpenNewFileInZip2(zip, name.c_str(), &info, nullptr, 0, nullptr, 0, nullptr, 0, 0, 1);
  zipWriteInFileInZip(zip, data.data(), static_cast<unsigned>(data.size()));
  // Flipping one bit makes the CRC differ from the right one whatever the data are.
  uLong wrong_crc = crc32(0, reinterpret_cast<const Bytef*>(data.data()), data.size()) ^ 1;
  zipCloseFileInZipRaw(zip, data.size(), wrong_crc);
  zipClose(zip, nullptr);
  return path;
}

// A deflated entry whose stream ends after `data` while its record gives the
// size and CRC-32 of `recorded`: the data end early, where no checksum of
// the reader's is reached.
std::string make_zip_with_short_stream(const std::string& path, const std::string& name,
                                       const std::string& data, const std::string& recorded) {
  return deflated_archive_recorded_as(path, name, data, recorded.size(), crc_of(recorded));
}

// A relative path of exactly `length` characters made of short components.
std::string long_path(std::size_t length) {
  // Each turn adds 101 characters and leaves at least one for the last component. A length of 250
  // gives two directories (202 characters) and a file name of 48, so no component comes near the
  // usual limit of 255 bytes and only the whole length is tested.
  std::string path;
  while (path.size() + 101 < length) path += std::string(100, 'd') + "/";
  return path + std::string(length - path.size(), 'f');
}

bool running_as_root() { return ::geteuid() == 0; }

TEST(ListArchive, ListsPathsLastEntryFirstWithoutFields) {
  ScratchDir dir;
  std::string zip = make_zip(dir / "u.zip", {{"b%644%0%0", "b"}, {"a%755%0%0", "a"}, {"c", "c"}});
  // Starts with a value so that the last check shows a listing without an archive comment clearing
  // it, not just leaving it unset.
  std::optional<std::string> notes = "stale";
  std::optional<FileList> list = list_archive(zip, &notes);
  ASSERT_TRUE(list);
  EXPECT_EQ(*list, (FileList{"c", "a", "b"}));
  EXPECT_FALSE(notes);
}

TEST(FileList, HandsOutEachPathWholeInItsOrder) {
  FileList list = {"linux", "", "plugins/a.nasl"};
  // Appended before the reversal, so it has to come out first. The empty path in the middle must
  // survive as an element of its own.
  list.push_back(std::string(1024, 'p'));
  list.reverse();
  ASSERT_EQ(list.size(), 4U);
  EXPECT_EQ(list[0], std::string(1024, 'p'));
  EXPECT_EQ(list.view(1), "plugins/a.nasl");
  EXPECT_EQ(list[2], "");
  EXPECT_EQ(list.back(), "linux");
  std::vector<std::string> walked(list.begin(), list.end());
  EXPECT_EQ(walked,
            (std::vector<std::string>{std::string(1024, 'p'), "plugins/a.nasl", "", "linux"}));
  EXPECT_NE(std::ranges::find(list, "linux"), list.end());
  // A mere beginning of a stored path must not match, which would show if the ends of the paths
  // were lost.
  EXPECT_EQ(std::ranges::find(list, "linu"), list.end());
  EXPECT_EQ(list, (FileList{std::string(1024, 'p'), "plugins/a.nasl", "", "linux"}));
  // The same paths in another order make a different list.
  EXPECT_NE(list, (FileList{std::string(1024, 'p'), "plugins/a.nasl", "linux", ""}));
}

TEST(ListArchive, NotesAreTheCommentCutTo16383Bytes) {
  ScratchDir dir;
  std::string long_comment(20000, 'n');
  // A distinct first byte tells a cut that keeps the beginning from one that keeps the end.
  long_comment[0] = 'N';
  std::optional<std::string> notes;
  ASSERT_TRUE(list_archive(make_zip(dir / "u.zip", {{"linux", ""}}, long_comment), &notes));
  ASSERT_TRUE(notes);
  EXPECT_EQ(*notes, long_comment.substr(0, 16383));

  // `notes` still holds the long comment here, so the short one has to replace it whole.
  ASSERT_TRUE(list_archive(make_zip(dir / "v.zip", {{"linux", ""}}, "Line 1\nLine 2"), &notes));
  EXPECT_EQ(notes, "Line 1\nLine 2");
}

TEST(ListArchive, RefusesWhatIsNoUsableArchive) {
  ScratchDir dir;
  write_text(dir / "garbage.zip", "this is not a zip archive");
  std::string long_name(1024, 'x');
  struct Case {
    const char* what;
    std::string path;
  } cases[] = {
      {"missing", dir / "missing.zip"},
      {"not a zip", dir / "garbage.zip"},
      {"comment but no entries", make_zip(dir / "empty.zip", {}, "notes")},
      {"name too long for the name buffer", make_zip(dir / "long.zip", {{long_name, "x"}})},
  };
  for (const Case& c : cases) {
    std::optional<std::string> notes = "untouched";
    EXPECT_FALSE(list_archive(c.path, &notes)) << c.what;
  }
  // The loop checks only the refusal. For an archive that is missing, the caller's notes must also
  // stay as they were.
  std::optional<std::string> notes = "untouched";
  list_archive(dir / "missing.zip", &notes);
  EXPECT_EQ(notes, "untouched");
}

// Only a component that is exactly `..` counts, so `..x` and `a/..b/c` pass. `a/..` is refused
// although it would not leave the directory: the path is judged by its components, not by where it
// ends up.
TEST(SafeEntryPath, RefusesAbsolutePathsAndParentComponents) {
  struct Case {
    const char* path;
    bool safe;
  } cases[] = {
      {"linux", true}, {"lib/x.so", true},   {"a/..b/c", true},      {"..x", true},
      {"x..", true},   {"./a", true},        {"/etc/passwd", false}, {"..", false},
      {"../x", false}, {"a/../../x", false}, {"a/..", false},        {"a//../b", false},
  };
  for (const Case& c : cases) EXPECT_EQ(is_safe_entry_path(c.path), c.safe) << c.path;
  // `/d` is unsafe too; the first offender in list order is the one returned.
  EXPECT_EQ(find_unsafe_path({"a", "b/../../c", "/d"}), "b/../../c");
  EXPECT_FALSE(find_unsafe_path({"a", "b/c"}));
}

// The mode is read as octal and the ids as decimal. A number may follow a blank and ends at the
// first other character, so ` 17x` gives 017 and `5z` gives 5; a field without digits gives 0, and
// fields after the third are ignored.
TEST(ParseEntryAttributes, ReadsModeOwnerAndGroupFields) {
  struct Case {
    const char* name;
    const char* path;
    int present;
    mode_t mode;
    uid_t owner;
    gid_t group;
  } cases[] = {
      {"docs/readme%644%0%0", "docs/readme", 1, 0644, 0, 0},
      {"lib/x.so%0755%12%34", "lib/x.so", 1, 0755, 12, 34},
      {"x%640%%100", "x", 1, 0640, 0, 100},
      {"x%rw%0%0", "x", 1, 0, 0, 0},
      {"x% 17x%5z%", "x", 1, 017, 5, 0},
      {"x%644%1%2%ignored%9", "x", 1, 0644, 1, 2},
      {"x%%%", "x", 1, 0, 0, 0},
      {"plain/name", "plain/name", 0, 0, 0, 0},
  };
  for (const Case& c : cases) {
    // A copy that can be changed, because the parser cuts the name at its first percent sign in
    // place.
    std::string name = c.name;
    mode_t mode = 0;
    uid_t owner = 0;
    gid_t group = 0;
    EXPECT_EQ(parse_entry_attributes(name, mode, owner, group), c.present) << c.name;
    EXPECT_EQ(name, c.path) << c.name;
    EXPECT_EQ(mode, c.mode) << c.name;
    EXPECT_EQ(owner, c.owner) << c.name;
    EXPECT_EQ(group, c.group) << c.name;
  }
}

TEST(ExtractArchive, WritesEntriesWithTheirModesOwnersAndGroups) {
  if (!running_as_root()) GTEST_SKIP() << "giving files other owners needs root";
  ScratchDir dir;
  std::string install = dir / "install";
  // Exists beforehand with another mode, so the entry `old` has to replace contents, mode and
  // owner alike.
  write_text(install + "/old", "previous contents", 0700);
  std::string zip = make_zip(dir / "u.zip", {{"lib/x.so%0755%0%0", "library"},
                                             {"x%640%%100", "x data"},
                                             {"old%644%7%8", "new contents"},
                                             {"sbin/tool%4750%0%5", "tool"},
                                             {"big%600%0%0", std::string(10000, 'b')}});
  // Success gives a byte count, not a fixed value, so only -1 is ruled out.
  ASSERT_NE(extract_archive(zip, install), -1);

  struct Expected {
    const char* path;
    mode_t mode;
    uid_t owner;
    gid_t group;
    std::string data;
  } expected[] = {
      {"lib/x.so", 0755, 0, 0, "library"},          {"x", 0640, 0, 100, "x data"},
      {"old", 0644, 7, 8, "new contents"},          {"sbin/tool", 04750, 0, 5, "tool"},
      {"big", 0600, 0, 0, std::string(10000, 'b')},
  };
  for (const Expected& e : expected) {
    struct stat info = file_status(install + "/" + e.path);
    // The mask keeps the set-id bits. Linux clears set-user-ID on an executable when its owner or
    // group is set, so 04750 shows up only if the mode is applied after them.
    EXPECT_EQ(info.st_mode & 07777, e.mode) << e.path;
    EXPECT_EQ(info.st_uid, e.owner) << e.path;
    EXPECT_EQ(info.st_gid, e.group) << e.path;
    EXPECT_EQ(read_text(install + "/" + e.path), e.data) << e.path;
  }
  // The directory has no entry of its own; it is created on the way to `lib/x.so` and takes its
  // mode from the umask.
  EXPECT_EQ(file_status(install + "/lib").st_mode & 0777, 0755 & ~current_umask());
}

TEST(ExtractArchive, PlainEntryNamesLeaveModeAndOwnerAlone) {
  if (!running_as_root()) GTEST_SKIP() << "giving files other owners needs root";
  ScratchDir dir;
  std::string install = dir / "install";
  write_text(install + "/kept", "old", 0600);
  // Ids that the running root user would not give a new file, so finding them afterwards shows
  // that they were carried over to the replacement.
  ASSERT_EQ(::chown((install + "/kept").c_str(), 1234, 5678), 0);
  std::string zip = make_zip(dir / "u.zip", {{"kept", "replaced"}, {"fresh", "new"}});
  ASSERT_NE(extract_archive(zip, install), -1);

  struct stat kept = file_status(install + "/kept");
  EXPECT_EQ(kept.st_mode & 07777, 0600u);
  EXPECT_EQ(kept.st_uid, 1234u);
  EXPECT_EQ(kept.st_gid, 5678u);
  EXPECT_EQ(read_text(install + "/kept"), "replaced");
  // With neither fields nor an earlier file to go by, the mode is 0755 less the umask.
  EXPECT_EQ(file_status(install + "/fresh").st_mode & 07777, 0755 & ~current_umask());
  EXPECT_EQ(read_text(install + "/fresh"), "new");
}

// Workers only for archives whose entries average 64 KiB or more: many
// small files go faster without handing each over.
TEST(ExtractArchive, WorkersOnlyForArchivesOfLargeEntries) {
  struct Case {
    unsigned long long entries, bytes;
    std::size_t cores, workers;
  } cases[] = {
      {2000, 256ull << 20, 2, 2},  // 128 KiB on average
      {20000, 40ull << 20, 2, 1},  // 2 KiB
      {10, 640 * 1024, 4, 4},      // 64 KiB exactly
      {10, 640 * 1024 - 1, 4, 1},  // just under
      {1, 1ull << 30, 1, 1},       // one core
      {0, 0, 2, 1},                // nothing to inflate
  };
  // Ten entries of 655360 bytes in total average exactly 65536 and get a worker per core; one byte
  // less falls below the limit and gets one. The case of no entries also guards the average
  // against a division by zero.
  for (const Case& c : cases) {
    EXPECT_EQ(automatic_extraction_workers(c.entries, c.bytes, c.cores), c.workers)
        << c.entries << " entries, " << c.bytes << " bytes";
  }
}

TEST(ExtractArchive, EntriesOfAnySizeAroundTheTransferBlockArriveWhole) {
  ScratchDir dir;
  std::string install = dir / "install";
  long long block = static_cast<long long>(transfer_block_size());
  Entries entries;
  unsigned state = 7;
  for (long long size : {0LL, 1LL, 4097LL, block - 1, block, block + 1, 3 * block + 7}) {
    std::string data(static_cast<std::size_t>(size), '\0');
    for (char& byte : data) {
      // A generator with a fixed start gives the same bytes in every run, and they hardly
      // compress. The byte is taken from bit 16 upwards because the low bits of such a generator
      // repeat after a short period.
      state = state * 1103515245u + 12345u;
      byte = static_cast<char>(state >> 16);
    }
    entries.emplace_back("data/" + std::to_string(size), data);
  }
  // One repeated byte is the opposite extreme from the generated data. It also comes last, which
  // the check of the return value relies on.
  entries.emplace_back("data/text", std::string(static_cast<std::size_t>(2 * block + 5), 't'));
  std::string zip = make_zip(dir / "u.zip", entries);
  // The result is the size of the last entry, 2 * block + 5, and neither the sum nor the largest
  // size, 3 * block + 7.
  EXPECT_EQ(extract_archive(zip, install), static_cast<long long>(entries.back().second.size()));
  for (const auto& [name, data] : entries) EXPECT_EQ(read_text(install + "/" + name), data) << name;
}

TEST(ExtractArchive, FailsOnEntriesThatCannotBeInstalledSoundly) {
  ScratchDir dir;
  // Two levels deep, so that a path climbing out with `..` would still land inside the scratch
  // directory, where the test can look for it.
  std::string install = dir / "install/inner";
  write_text(install + "/afile", "a regular file");
  struct Case {
    const char* what;
    std::string zip;
    const char* escaped;  // a path outside the destination that must not appear
  } cases[] = {
      {"directory entry", make_zip(dir / "d.zip", {{"first%644%0%0", "1"}, {"tools/", ""}}), ""},
      {"damaged data", make_zip_with_bad_crc(dir / "c.zip", "crc%644%0%0", "some data"), ""},
      {"data that end before their recorded size",
       make_zip_with_short_stream(dir / "s.zip", "short%644%0%0", "some data",
                                  "some data and the rest"),
       ""},
      {"parent component", make_zip(dir / "p.zip", {{"../escaped%644%0%0", "x"}}),
       "install/escaped"},
      {"parent component deeper", make_zip(dir / "q.zip", {{"a/../../escaped2", "x"}}),
       "install/escaped2"},
      {"absolute path", make_zip(dir / "a.zip", {{dir / "absolute%644%0%0", "x"}}), "absolute"},
      {"path through a regular file", make_zip(dir / "f.zip", {{"afile/x%644%0%0", "x"}}), ""},
      {"name too long for the destination",
       make_zip(dir / "l.zip", {{long_path(1024 - install.size() - 2), "x"}}), ""},
      {"missing archive", dir / "missing.zip", ""},
  };
  for (const Case& c : cases) {
    // All cases extract into the same directory, so what an earlier one wrote is still there for
    // the checks after the loop.
    EXPECT_EQ(extract_archive(c.zip, install), -1) << c.what;
    if (*c.escaped) {
      EXPECT_FALSE(exists(dir / c.escaped)) << c.what;
    }
  }
  // An entry that fails part-way must not show up under its own name.
  EXPECT_FALSE(exists(install + "/short"));
  // Entries before the failing one stay written; the directory comes first.
  EXPECT_EQ(read_text(install + "/first"), "1");
  EXPECT_TRUE(exists(install + "/tools"));
  // The name that just fits is extracted.
  std::string fitting = long_path(1024 - install.size() - 3);
  // Destination, slash and name make 1022 characters here. The refused case above is one longer,
  // at 1023, so the two pin the limit from both sides.
  EXPECT_NE(extract_archive(make_zip(dir / "fit.zip", {{fitting, "x"}}), install), -1);
  EXPECT_EQ(read_text(install + "/" + fitting), "x");
}

}  // namespace

namespace {

class ExtractionLeftovers : public ::testing::Test {
 protected:
  // Declared before `install`, whose initializer uses it: members are initialized in the order of
  // their declaration.
  ScratchDir dir;
  std::string install = dir / "install";
};

TEST_F(ExtractionLeftovers, ThoseOfListedFilesAreRemovedAndNothingElse) {
  write_text(install + "/data/big.bin.tmpAb12Z9", "half an entry");
  write_text(install + "/data/big.bin", "installed");
  write_text(install + "/data/other.bin.tmpAb12Z9", "not of a listed file");
  // Five characters follow `.tmp` instead of six, so this is an ordinary file that has to stay.
  write_text(install + "/data/big.bin.tmpAb12Z", "not such a name");
  write_text(install + "/linux.tmp000000", "half an entry");
  std::string long_name = "data/" + std::string(240, 'n');
  // The leftover keeps only the first 200 bytes of the 240-byte file name (205 less the 5 of
  // `data/`), so it is found only by a match that allows for the shortened name.
  write_text(install + "/" + long_name.substr(0, 205) + ".tmpQwErTy", "half an entry");
  // `missing/x` lies in a directory that does not exist, which must not turn the result into a
  // failure.
  ASSERT_EQ(remove_extraction_leftovers({"linux", "data/big.bin", "missing/x", long_name}, install),
            0);
  EXPECT_EQ(listing(install),
            (std::vector<std::string>{"data", "data/big.bin", "data/big.bin.tmpAb12Z",
                                      "data/other.bin.tmpAb12Z9"}));
}

}  // namespace
