#include "files/fast_inflate.h"

#include <gtest/gtest.h>
#include <minizip/unzip.h>
#include <minizip/zip.h>
#include <zlib.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>

#include "deflated_archive.h"
#include "files/archive.h"
#include "files/transfer_buffer.h"
#include "report/failure_cause.h"
#include "scratch_dir.h"

namespace {

using Entries = std::vector<std::pair<std::string, std::string>>;

std::string pseudo_random(std::size_t size, unsigned seed) {
  std::string data(size, '\0');
  for (char& byte : data) {
    seed = seed * 1103515245u + 12345u;
    byte = static_cast<char>(seed >> 16);
  }
  return data;
}

std::string plugin_text(std::size_t size) {
  std::string text;
  for (int line = 0; text.size() < size; ++line) {
    text += "script_id(" + std::to_string(line * 7919 % 100003) + ");\n  if (port) exit(0);\n";
  }
  return text.substr(0, size);
}

// Empty and one-byte entries, text and random data around the transfer block.
Entries payload() {
  const std::size_t block = transfer_block_size();
  return {{"empty%644%0%0", ""},
          {"one%644%0%0", "1"},
          {"plugins/text.nasl%644%0%0", plugin_text(3 * block + 11)},
          {"random.bin%644%0%0", pseudo_random(2 * block + 7, 3)},
          {"exact.bin%644%0%0", pseudo_random(block, 5)}};
}

// An archive written by minizip, deflated at `level` (stored when -1).
std::string minizip_archive(const std::string& path, const Entries& entries, int level) {
  zipFile zip = zipOpen(path.c_str(), APPEND_STATUS_CREATE);
  for (const auto& [name, data] : entries) {
    zip_fileinfo info{};
    zipOpenNewFileInZip(zip, name.c_str(), &info, nullptr, 0, nullptr, 0, nullptr,
                        level < 0 ? 0 : Z_DEFLATED, level < 0 ? 0 : level);
    zipWriteInFileInZip(zip, data.data(), static_cast<unsigned>(data.size()));
    zipCloseFileInZip(zip);
  }
  zipClose(zip, nullptr);
  return path;
}

bool have_info_zip() { return std::system("zip -v >/dev/null 2>&1") == 0; }

// An archive written by Info-ZIP's zip at `level` (0: stored).
std::string info_zip_archive(const std::string& dir, const Entries& entries, int level) {
  const std::string tree = dir + "/tree" + std::to_string(level);
  const std::string path = dir + "/info" + std::to_string(level) + ".zip";
  std::string names;
  for (const auto& [name, data] : entries) {
    write_text(tree + "/" + name, data);
    names += " '" + name + "'";
  }
  std::string command =
      "cd '" + tree + "' && zip -q -X -" + std::to_string(level) + " '" + path + "'" + names;
  EXPECT_EQ(std::system(command.c_str()), 0) << command;
  return path;
}

// Everything beneath `root`: files with their contents, directories marked.
std::map<std::string, std::string> tree_of(const std::string& root) {
  std::map<std::string, std::string> tree;
  if (!std::filesystem::exists(root)) return tree;
  for (const auto& item : std::filesystem::recursive_directory_iterator(root)) {
    std::string name = item.path().lexically_relative(root).string();
    tree[name] = item.is_directory() ? "<directory>" : read_text(item.path().string());
  }
  return tree;
}

struct Outcome {
  long long result;
  std::string cause;
  std::map<std::string, std::string> tree;
  bool operator==(const Outcome&) const = default;
};

Outcome extract_with(bool fast, std::size_t workers, const std::string& zip,
                     const std::string& install) {
  set_fast_inflate(fast);
  set_extraction_workers(workers);
  clear_failure_cause();
  long long result = extract_archive(zip, install);
  set_fast_inflate(true);
  set_extraction_workers(0);
  return {result, failure_cause(), tree_of(install)};
}

// Extracts the archive with zlib alone on the calling thread, and with
// ISA-L first and zlib alone by one, two and three workers, into copies of
// the same installation; the first outcome, which all must agree with.
Outcome expect_same_both_ways(const std::string& zip, const std::string& dir) {
  auto fresh = [&](const std::string& name) {
    std::string install = dir + "/" + name;
    std::filesystem::remove_all(install);
    write_text(install + "/one", "old");
    return install;
  };
  Outcome zlib = extract_with(false, 1, zip, fresh("zlib"));
  for (std::size_t workers : {1u, 2u, 3u}) {
    for (bool fast : {true, false}) {
      if (!fast && workers == 1) continue;
      Outcome other = extract_with(fast, workers, zip, fresh("other"));
      std::string way = std::string(fast ? "ISA-L" : "zlib") + ", " + std::to_string(workers) +
                        " workers: " + zip;
      EXPECT_EQ(other.result, zlib.result) << way;
      EXPECT_EQ(other.cause, zlib.cause) << way;
      EXPECT_TRUE(other.tree == zlib.tree) << way;
    }
  }
  return zlib;
}

TEST(FastInflate, EveryLevelOfEveryWriterGivesTheEntriesWhole) {
  ScratchDir dir;
  const Entries entries = payload();
  std::vector<std::string> archives;
  for (int level = -1; level <= 9; ++level) {
    archives.push_back(
        minizip_archive(dir / ("minizip" + std::to_string(level) + ".zip"), entries, level));
  }
  if (have_info_zip()) {
    for (int level = 0; level <= 9; ++level)
      archives.push_back(info_zip_archive(dir.path(), entries, level));
  }
  for (const std::string& zip : archives) {
    Outcome outcome = expect_same_both_ways(zip, dir.path());
    EXPECT_NE(outcome.result, -1) << zip << ": " << outcome.cause;
    for (const auto& [name, data] : entries) {
      std::string path = name.substr(0, name.find('%'));
      EXPECT_EQ(outcome.tree[path], data) << zip << " " << path;
    }
  }
}

// Where the compressed data of the entry `name` lie in the archive.
std::pair<long long, long long> entry_data(const std::string& zip, const std::string& name) {
  unzFile archive = unzOpen64(zip.c_str());
  EXPECT_EQ(unzLocateFile(archive, name.c_str(), 1), UNZ_OK) << name;
  unz_file_info64 info;
  unzGetCurrentFileInfo64(archive, &info, nullptr, 0, nullptr, 0, nullptr, 0);
  unzOpenCurrentFile(archive);
  long long start = static_cast<long long>(unzGetCurrentFileZStreamPos64(archive));
  unzCloseCurrentFile(archive);
  unzClose(archive);
  return {start, static_cast<long long>(info.compressed_size)};
}

std::string corrupted_copy(const std::string& zip, const std::string& copy, long long at,
                           char mask) {
  std::string bytes = read_text(zip);
  bytes[static_cast<std::size_t>(at)] ^= mask;
  write_text(copy, bytes);
  return copy;
}

// A deflated entry recorded with a CRC-32 that its data do not have.
std::string wrong_crc_archive(const std::string& path, const std::string& name,
                              const std::string& data) {
  return deflated_archive_recorded_as(path, name, data, data.size(), crc_of(data) ^ 1);
}

// A damaged entry fails as zlib fails it, with the same cause, whichever
// inflater meets the damage first, and nothing of it is installed; the
// entries before it stay written.
TEST(FastInflate, DamagedEntriesFailAsZlibFailsThem) {
  ScratchDir dir;
  const Entries entries = payload();
  const std::string text = "plugins/text.nasl%644%0%0";
  std::vector<std::string> sources = {minizip_archive(dir / "six.zip", entries, 6),
                                      minizip_archive(dir / "one.zip", entries, 1)};
  if (have_info_zip()) sources.push_back(info_zip_archive(dir.path(), entries, 9));
  std::vector<std::string> damaged = {wrong_crc_archive(dir / "crc.zip", text, plugin_text(100000)),
                                      wrong_crc_archive(dir / "crc-small.zip", text, "x")};
  int copy = 0;
  for (const std::string& zip : sources) {
    auto [start, size] = entry_data(zip, text);
    for (long long at : {start, start + 1, start + size / 2, start + size - 2, start + size - 1}) {
      for (char mask : {'\x01', '\x40', '\xff'}) {
        damaged.push_back(
            corrupted_copy(zip, dir / ("damaged" + std::to_string(copy++) + ".zip"), at, mask));
      }
    }
  }
  // The ones with a wrong CRC come first; they must fail. Some damage goes
  // unnoticed by zlib as well (a final-block bit set early ends the stream
  // short of its declared size, which minizip does not check): those must
  // then give the same files both ways.
  std::size_t failed = 0;
  for (std::size_t at = 0; at < damaged.size(); ++at) {
    const std::string& zip = damaged[at];
    Outcome outcome = expect_same_both_ways(zip, dir.path());
    if (at < 2) {
      EXPECT_EQ(outcome.result, -1) << zip;
    }
    if (outcome.result != -1) continue;
    ++failed;
    EXPECT_EQ(outcome.tree.count("plugins/text.nasl"), 0u) << zip;
    EXPECT_EQ(outcome.tree["one"], at < 2 ? "old" : "1") << zip;
    EXPECT_NE(outcome.cause.find("plugins/text.nasl: the archive's data for it"), std::string::npos)
        << zip << ": " << outcome.cause;
  }
  EXPECT_GT(failed, damaged.size() / 2);
}

// Many entries, one damaged in the middle: whichever worker inflates it,
// the extraction fails there with zlib's words for the damage, the entries
// before it are written and none after it.
TEST(FastInflate, ADamagedEntryAmongManyFailsAsOnOneCore) {
  ScratchDir dir;
  const std::size_t block = transfer_block_size();
  Entries entries;
  for (int number = 0; number < 24; ++number) {
    // Some entries span several transfer blocks, most fit one.
    std::size_t size = number % 5 == 2 ? 2 * block + 100 : 5000 + 977 * number;
    entries.push_back({"data/f" + std::to_string(10 + number) + "%644%0%0",
                       number % 2 ? pseudo_random(size, number) : plugin_text(size)});
  }
  const std::string zip = minizip_archive(dir / "many.zip", entries, 6);
  for (int damaged : {11, 12, 17}) {
    const std::string name = "data/f" + std::to_string(10 + damaged);
    auto [start, size] = entry_data(zip, name + "%644%0%0");
    std::string copy = corrupted_copy(zip, dir / ("many" + std::to_string(damaged) + ".zip"),
                                      start + size / 3, '\xff');
    Outcome outcome = expect_same_both_ways(copy, dir.path());
    EXPECT_EQ(outcome.result, -1) << name;
    EXPECT_EQ(outcome.cause.rfind(name + ": the archive's data for it", 0), 0u) << outcome.cause;
    for (int number = 0; number < 24; ++number) {
      const std::string path = "data/f" + std::to_string(10 + number);
      EXPECT_EQ(outcome.tree.count(path), number < damaged ? 1u : 0u) << path;
    }
  }
}

TEST(FastInflate, InflatesARawDeflateStreamWithItsCrc) {
  if (!FastInflater::available()) GTEST_SKIP() << "built without ISA-L";
  const std::string data = plugin_text(300000);
  std::string deflated(compressBound(data.size()) + 64, '\0');
  uLongf size = deflated.size();
  z_stream stream{};
  deflateInit2(&stream, 9, Z_DEFLATED, -MAX_WBITS, 8, Z_DEFAULT_STRATEGY);
  stream.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data.data()));
  stream.avail_in = static_cast<uInt>(data.size());
  stream.next_out = reinterpret_cast<Bytef*>(deflated.data());
  stream.avail_out = static_cast<uInt>(size);
  ASSERT_EQ(deflate(&stream, Z_FINISH), Z_STREAM_END);
  deflated.resize(stream.total_out);
  deflateEnd(&stream);

  // Fed in small pieces into a small window, as an entry arrives.
  FastInflater inflater;
  std::string out;
  std::size_t at = 0;
  FastInflater::Status status = FastInflater::Status::more;
  for (int round = 0; round < 100000 && status == FastInflater::Status::more; ++round) {
    unsigned char room[1000];
    std::size_t consumed = 0, produced = 0;
    std::size_t piece = std::min<std::size_t>(777, deflated.size() - at);
    status = inflater.inflate(reinterpret_cast<const unsigned char*>(deflated.data()) + at, piece,
                              consumed, room, sizeof room, produced);
    at += consumed;
    out.append(reinterpret_cast<char*>(room), produced);
  }
  EXPECT_EQ(status, FastInflater::Status::finished);
  EXPECT_EQ(out, data);
  EXPECT_EQ(inflater.crc(), crc32(0, reinterpret_cast<const Bytef*>(data.data()), data.size()));

  // A block type that does not exist is refused.
  inflater.reset();
  const unsigned char invalid[] = {0x07, 0x00, 0x00};
  unsigned char room[16];
  std::size_t consumed = 0, produced = 0;
  EXPECT_EQ(inflater.inflate(invalid, sizeof invalid, consumed, room, sizeof room, produced),
            FastInflater::Status::failed);
}

}  // namespace
