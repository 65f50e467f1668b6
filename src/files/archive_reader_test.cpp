#include "files/archive_reader.h"

#include <gtest/gtest.h>

#include <string>

#include "scratch_dir.h"

namespace {

// 200 KiB whose every byte tells its offset, so that a read shows where it
// came from.
std::string numbered_bytes() {
  std::string data(200 * 1024, '\0');
  for (std::size_t i = 0; i < data.size(); ++i)
    data[i] = static_cast<char>((i * 7 + i / 251) & 0xff);
  return data;
}

// The same reads through blocks of every size the extraction uses and a
// small one that many reads cross.
class ArchiveReaderBlocks : public testing::TestWithParam<std::size_t> {};

TEST_P(ArchiveReaderBlocks, ReadsWhatTheFileHoldsWhereverItSeeks) {
  ScratchDir dir;
  std::string data = numbered_bytes();
  write_text(dir / "archive.zip", data);
  ArchiveReader reader(GetParam());
  zlib_filefunc64_def functions = reader.functions();
  voidpf stream = functions.zopen64_file(functions.opaque, (dir / "archive.zip").c_str(), 0);
  ASSERT_NE(stream, nullptr);

  struct Case {
    long long offset;
    int origin;
    unsigned long size;
    unsigned long long at;  // where the bytes read start
    unsigned long got;
  } cases[] = {
      {0, ZLIB_FILEFUNC_SEEK_SET, 30, 0, 30},
      {0, ZLIB_FILEFUNC_SEEK_CUR, 16384, 30, 16384},        // goes on from there
      {-22, ZLIB_FILEFUNC_SEEK_END, 22, 204778, 22},        // the end, as for a directory end
      {65530, ZLIB_FILEFUNC_SEEK_SET, 20, 65530, 20},       // across two 64 KiB blocks
      {100, ZLIB_FILEFUNC_SEEK_SET, 150000, 100, 150000},   // longer than a block
      {204700, ZLIB_FILEFUNC_SEEK_SET, 1000, 204700, 100},  // cut at the end
      {204800, ZLIB_FILEFUNC_SEEK_SET, 10, 204800, 0},      // at the end
      {300000, ZLIB_FILEFUNC_SEEK_SET, 10, 300000, 0},      // past it
      {65500, ZLIB_FILEFUNC_SEEK_SET, 100, 65500, 100},     // back into a cached block
  };
  for (const Case& c : cases) {
    ASSERT_EQ(
        functions.zseek64_file(functions.opaque, stream, static_cast<ZPOS64_T>(c.offset), c.origin),
        0);
    EXPECT_EQ(functions.ztell64_file(functions.opaque, stream), c.at) << c.offset;
    std::string buffer(c.size, '\0');
    unsigned long got =
        functions.zread_file(functions.opaque, stream, buffer.data(), static_cast<uLong>(c.size));
    ASSERT_EQ(got, c.got) << c.offset;
    if (got > 0) {
      EXPECT_EQ(buffer.substr(0, got), data.substr(c.at, got)) << c.offset;
    }
    EXPECT_EQ(functions.ztell64_file(functions.opaque, stream), c.at + got);
    EXPECT_EQ(functions.zerror_file(functions.opaque, stream), 0);
  }
  EXPECT_EQ(functions.zseek64_file(functions.opaque, stream, 0, 7), -1);
  EXPECT_EQ(functions.zclose_file(functions.opaque, stream), 0);
  EXPECT_EQ(functions.zopen64_file(functions.opaque, (dir / "missing.zip").c_str(), 0), nullptr);
}

// A view shows the file's bytes from its offset to the end of the block
// that holds it, at most as many as asked for, and leaves the position of
// the reads alone.
TEST_P(ArchiveReaderBlocks, ViewsShowTheFileWithoutMovingTheReads) {
  ScratchDir dir;
  std::string data = numbered_bytes();
  write_text(dir / "archive.zip", data);
  const std::size_t block = GetParam();
  ArchiveReader reader(block);
  ASSERT_TRUE(reader.open((dir / "archive.zip").c_str()));
  ASSERT_EQ(reader.seek(5000, ZLIB_FILEFUNC_SEEK_SET), 0);
  struct Case {
    unsigned long long offset, most, size;
  } cases[] = {
      {0, 10, 10},     {100, 1 << 30, block - 100},  // the rest of the block read in at 0
      {70000, 50, 50}, {204790, 100, 10},            // cut at the end of the file
      {204800, 10, 0},                               // at the end
      {300000, 10, 0},                               // past it
      {123, 0, 0},                                   // nothing asked for
  };
  for (const Case& c : cases) {
    std::span<const char> view = reader.view(c.offset, c.most);
    EXPECT_EQ(view.size(), std::min<unsigned long long>(c.size, data.size())) << c.offset;
    EXPECT_EQ(std::string(view.begin(), view.end()),
              data.substr(std::min<std::size_t>(c.offset, data.size()), view.size()))
        << c.offset;
    EXPECT_EQ(reader.tell(), 5000u);
  }
  std::string buffer(20, '\0');
  EXPECT_EQ(reader.read(buffer.data(), buffer.size()), 20u);
  EXPECT_EQ(buffer, data.substr(5000, 20));
}

INSTANTIATE_TEST_SUITE_P(Sizes, ArchiveReaderBlocks,
                         testing::Values(ArchiveReader::kDefaultBlockSize, 32 * 1024, 16 * 1024,
                                         1000));

}  // namespace
