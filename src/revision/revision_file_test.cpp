/*
 * Checks the line format in both directions, then the lookups and the file replacement built on
 * it. Parsing cases pass text through read_first, which feeds read_revision_line from memory and
 * so needs no file. Cases on update.rev, current.rev and progress.upd use those relative names, so
 * they run on the InScratchDir fixture and set up files with its write helper. Many cases turn on
 * the difference between 0, nothing found, and -1, input that cannot be used.
 */
#include "revision/revision_file.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <memory>

#include "base/installation_layout.h"
#include "base/unique_fd.h"
#include "scratch_dir.h"

namespace {

namespace fs = std::filesystem;

// Reads the first record of `content`; the result code and the record.
std::pair<int, RevisionRecord> read_first(const std::string& content) {
  // The size leaves out the string's terminating zero, so input ends exactly where the case's text
  // does. Mode "r" never writes to the buffer, which makes the const_cast harmless.
  UniqueFile in(fmemopen(const_cast<char*>(content.data()), content.size(), "r"));
  RevisionRecord record;
  int result = read_revision_line(in.get(), record);
  return {result, record};
}

using Opt = std::optional<std::string>;

struct LineCase {
  std::string line;
  Opt revision, next_revision, file_name;
  int32_t size;
};

TEST(ReadRevisionLine, SplitsFieldsOfTheTable) {
  // A size is read from its leading digits, so "12abc" gives 12, and a missing one gives 0. In the
  // last row the indented "#3.4" line and two blank lines are skipped; "#" as a third field is an
  // ordinary name, and -7 is kept as it stands.
  const LineCase cases[] = {
      {"3.0 3.1 u31.zip 512\n", "3.0", "3.1", "u31.zip", 512},
      {"3.1 3.2 u32.zip\n", "3.1", "3.2", "u32.zip", 0},
      {"3.2\n", "3.2", {}, {}, 0},
      {"\t3.2 3.3 u33.zip 12abc\r\n", "3.2", "3.3", "u33.zip", 12},
      {"3.3 3.4 u34.zip 100 extra words\n", "3.3", "3.4", "u34.zip", 100},
      {"  #3.4 3.5\n\n \t\r\n3.5 3.6 # -7\n", "3.5", "3.6", "#", -7},
  };
  for (const auto& c : cases) {
    auto [result, record] = read_first(c.line);
    EXPECT_EQ(result, 1) << c.line;
    EXPECT_EQ(record.revision, c.revision) << c.line;
    EXPECT_EQ(record.next_revision, c.next_revision) << c.line;
    EXPECT_EQ(record.file_name, c.file_name) << c.line;
    EXPECT_EQ(record.size, c.size) << c.line;
  }
}

// Only a fifth field of exactly 64 hex digits is the archive's digest; any
// other extra word is ignored as before, and the first four fields stay.
TEST(ReadRevisionLine, FifthFieldIsADigestOnlyWhenExactly64HexDigits) {
  const std::string digest = "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad";
  std::string upper = digest;
  // toupper is undefined for negative values other than EOF, hence the cast to unsigned char
  // first.
  for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  // The refused rows each miss by one property: 63 digits, 65 digits, 64 characters ending in "g",
  // and "sha256:" plus 57 digits, which is again 64 characters. In the last row the digest is the
  // sixth field, where it no longer counts.
  struct Case {
    std::string line;
    bool has_digest;
  } cases[] = {
      {"3.0 3.1 u.zip 5 " + digest + "\n", true},
      {"3.0 3.1 u.zip 5 " + upper + "\n", true},
      {"3.0 3.1 u.zip 5\t" + digest + "\r\n", true},
      {"3.0 3.1 u.zip 5 " + digest + " more words\n", true},
      {"3.0 3.1 u.zip 5\n", false},
      {"3.0 3.1 u.zip 5 " + digest.substr(1) + "\n", false},
      {"3.0 3.1 u.zip 5 " + digest + "0\n", false},
      {"3.0 3.1 u.zip 5 " + digest.substr(0, 63) + "g\n", false},
      {"3.0 3.1 u.zip 5 sha256:" + digest.substr(7) + "\n", false},
      {"3.0 3.1 u.zip 5 extra " + digest + "\n", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.line);
    auto [result, record] = read_first(c.line);
    ASSERT_EQ(result, 1);
    EXPECT_EQ(record.file_name, Opt("u.zip"));
    EXPECT_EQ(record.size, 5);
    // Stops the test on a mismatch, so the dereference below only happens when a digest is there.
    ASSERT_EQ(record.sha256.has_value(), c.has_digest);
    if (c.has_digest) {
      // The upper-case row is compared with the lower-case text too: the case of the input digits
      // is lost in the binary digest.
      EXPECT_EQ(sha256_hex(*record.sha256), digest);
    }
  }
}

TEST(ReadRevisionLine, EndOfInputAndLinesWithoutNewline) {
  EXPECT_EQ(read_first("").first, 0);
  EXPECT_EQ(read_first("# only a comment\n\n").first, 0);
  EXPECT_EQ(read_first("3.1").first, -1);  // last line lacks its newline
  // The limit does not count the newline: 249 characters pass, 250 do not.
  EXPECT_EQ(read_first(std::string(249, 'x') + "\n").first, 1);
  EXPECT_EQ(read_first(std::string(250, 'x') + "\n").first, -1);
  // A too-long line ends reading even when a good line follows.
  EXPECT_EQ(read_first(std::string(300, 'x') + "\n3.0 3.1 a.zip\n").first, -1);
}

TEST(WriteRevisionLine, WritesOnlyPresentFields) {
  auto written = [](const RevisionRecord& record) {
    char* text = nullptr;
    size_t size = 0;
    FILE* out = open_memstream(&text, &size);
    write_revision_line(out, record);
    // text and size are only settled once the stream is flushed or closed, so this must come
    // before the string is built. The buffer then belongs to the caller, who frees it.
    std::fclose(out);
    std::string line(text, size);
    std::free(text);
    return line;
  };
  // Without a file name the size has no place on the line, so 77 is dropped; with one, even a size
  // of 0 is written.
  EXPECT_EQ(written({"3.0", "3.1", {}, 77}), "3.0 3.1\n");
  EXPECT_EQ(written({"3.0", "3.1", "u31.zip", 0}), "3.0 3.1 u31.zip 0\n");
  EXPECT_EQ(written({"3.2", {}, {}, 0}), "3.2\n");

  RevisionRecord original{"3.0", "3.1", "pkg/u31.zip", 512};
  auto [result, back] = read_first(written(original));
  EXPECT_EQ(result, 1);
  EXPECT_EQ(back.revision, original.revision);
  EXPECT_EQ(back.next_revision, original.next_revision);
  EXPECT_EQ(back.file_name, original.file_name);
  EXPECT_EQ(back.size, original.size);
}

using CurrentRevision = InScratchDir;

TEST_F(CurrentRevision, AcceptsOnlyASingleField) {
  struct Case {
    const char* content;
    int result;
    // nullptr where the read fails and no revision is compared.
    const char* revision;
  } cases[] = {
      {"3.1\r\n", 0, "3.1"}, {"# c\n\n3.1\n3.2 3.3\n", 0, "3.1"}, {"3.1 3.2\n", -1, nullptr},
      {"3.1", -1, nullptr},  {"# only\n\n", -1, nullptr},         {"", -1, nullptr},
  };
  for (const auto& c : cases) {
    write("current.rev", c.content);
    RevisionRecord record;
    EXPECT_EQ(read_current_revision(record), c.result) << c.content;
    if (c.revision) {
      EXPECT_EQ(record.revision, Opt(c.revision)) << c.content;
    }
  }
  // A missing file gives the same -1 as an empty one.
  fs::remove("current.rev");
  RevisionRecord record;
  EXPECT_EQ(read_current_revision(record), -1);
}

using FindStep = InScratchDir;

int find(const std::string& revision, RevisionRecord& step) {
  RevisionRecord wanted;
  wanted.revision = revision;
  return find_revision_step(wanted, step);
}

TEST_F(FindStep, FirstMatchingLineWins) {
  write("update.rev", "# index\n\n3.0 3.1 first.zip 10\n3.0 3.9 second.zip\n3.1 3.2 pkg/u32.zip\n");
  RevisionRecord step;
  ASSERT_EQ(find("3.0", step), 1);
  EXPECT_EQ(step.file_name, Opt("first.zip"));
  ASSERT_EQ(find("3.1", step), 1);
  EXPECT_EQ(step.file_name, Opt("pkg/u32.zip"));
  // 3.2 appears only as a next revision, and "3." is only a prefix of 3.0; neither equals a line's
  // first field, so both give 0.
  EXPECT_EQ(find("3.2", step), 0);
  EXPECT_EQ(find("3.", step), 0);
}

TEST_F(FindStep, UnreadableIndexOrLongLineBeforeTheMatch) {
  RevisionRecord step;
  EXPECT_EQ(find("3.0", step), -1);  // no update.rev
  write("update.rev", "3.0 3.1 a.zip\n" + std::string(260, 'y') + "\n3.1 3.2 b.zip\n");
  EXPECT_EQ(find("3.0", step), 1);
  // 3.1 has a good line, but it lies behind the 260-character one. 9.9 has none, yet gets -1
  // rather than 0, because the lookup could not read to the end.
  EXPECT_EQ(find("3.1", step), -1);
  EXPECT_EQ(find("9.9", step), -1);
}

TEST_F(FindStep, RefusesStepsThatLeadOutOfTheirDirectory) {
  // The first two lines lack a next revision or an archive name; the others name a directory or an
  // archive outside the allowed place. Each matches 3.0, so the result is -1 and not 0.
  const char* unsafe[] = {"3.0\n",
                          "3.0 3.1\n",
                          "3.0 .. u.zip\n",
                          "3.0 . u.zip\n",
                          "3.0 a/b u.zip\n",
                          "3.0 3.1 /etc/passwd\n",
                          "3.0 3.1 ../u.zip\n",
                          "3.0 3.1 pkg/../../u.zip\n",
                          "3.0 3.1 pkg/..\n"};
  for (const char* line : unsafe) {
    write("update.rev", line);
    RevisionRecord step;
    EXPECT_EQ(find("3.0", step), -1) << line;
  }
  // Two dots only matter as a whole path component; inside a longer name such as "a..b" they are
  // plain characters.
  const char* safe[] = {"3.0 3.1 pkg/u31.zip\n", "3.0 3.1 ..u.zip\n", "3.0 3.1 a..b/u.zip\n"};
  for (const char* line : safe) {
    write("update.rev", line);
    RevisionRecord step;
    EXPECT_EQ(find("3.0", step), 1) << line;
  }
}

using WriteRevisionFile = InScratchDir;

TEST_F(WriteRevisionFile, ReplacesTheFileWholeWithPlainCreationBits) {
  // Fixes the process-wide mask so that the expected mode does not depend on the caller's: 0666
  // without 022 is 0644.
  mode_t old_mask = ::umask(022);
  // Longer than the new line, so that any remainder of the old content would show up.
  write("current.rev", "3.0 and a much longer old content\n");
  ASSERT_EQ(write_revision_file("current.rev", {"3.1", {}, {}, 0}), 0);
  EXPECT_EQ(read("current.rev"), "3.1\n");
  ASSERT_EQ(write_revision_file("progress.upd", {"3.0", "3.1", "u31.zip", 0}), 0);
  EXPECT_EQ(read("progress.upd"), "3.0 3.1 u31.zip 0\n");
  struct stat info;
  ASSERT_EQ(::stat("progress.upd", &info), 0);
  EXPECT_EQ(info.st_mode & 0777, 0644u);
  ::umask(old_mask);

  // Nothing but the two files: no temporary file is left behind.
  int entries = 0;
  for ([[maybe_unused]] auto& entry : fs::directory_iterator(".")) ++entries;
  EXPECT_EQ(entries, 2);
  EXPECT_EQ(write_revision_file("missing/current.rev", {"3.1", {}, {}, 0}), -1);
}

using FullImages = InScratchDir;

TEST_F(FullImages, ImageLinesAreCommentsToTheStepReaderAndReadByTheirOwn) {
  const std::string digest(64, 'a');
  // Only the 3.1 and 3.2 images are usable. The rest lack a revision or archive name, lead out
  // through "..", or start with "#fully", which is a different word.
  write("update.rev", "#expires 2030-01-01T00:00:00Z\n#full 3.1 full-3.1.zip 77 " + digest +
                          "\n3.0 3.1 u31.zip 10\n#full 3.2 pkg/f.zip\n#full\n#full 3.3\n"
                          "#full .. x.zip 1\n#full 3.4 ../x.zip 1\n#fully 3.5 y.zip 1\n");
  RevisionRecord step;
  EXPECT_EQ(find("3.0", step), 1);
  // The word equals the first field of several lines, but a comment is never matched as a step.
  EXPECT_EQ(find("#full", step), 0);
  std::vector<FullImageRecord> images;
  ASSERT_EQ(read_full_images("update.rev", images), 0);
  ASSERT_EQ(images.size(), 2u);
  EXPECT_EQ(images[0].revision, "3.1");
  EXPECT_EQ(images[0].file_name, "full-3.1.zip");
  EXPECT_EQ(images[0].size, 77);
  ASSERT_TRUE(images[0].sha256);
  EXPECT_EQ(format_full_image_line(images[0]), "#full 3.1 full-3.1.zip 77 " + digest + "\n");
  EXPECT_EQ(images[1].file_name, "pkg/f.zip");
  EXPECT_FALSE(images[1].sha256);
  // This image's line had no size, so it is written back with an explicit 0 and no digest.
  EXPECT_EQ(format_full_image_line(images[1]), "#full 3.2 pkg/f.zip 0\n");

  RevisionRecord as_step = image_as_step(kNoRevisionWord, images[0]);
  EXPECT_EQ(as_step.revision, Opt(kNoRevisionWord));
  EXPECT_EQ(as_step.next_revision, Opt("3.1"));
  EXPECT_EQ(as_step.file_name, Opt("full-3.1.zip"));
  EXPECT_EQ(as_step.size, 77);
  EXPECT_EQ(as_step.sha256, images[0].sha256);

  // The first image is complete, but the unfinished last line still makes the whole read fail.
  write("update.rev", "#full 3.1 a.zip 1\n#full 3.2 b.zip");  // the last line lacks its end
  EXPECT_EQ(read_full_images("update.rev", images), -1);
  EXPECT_EQ(read_full_images("missing.rev", images), -1);
}

}  // namespace
