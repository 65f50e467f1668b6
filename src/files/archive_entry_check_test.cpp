/*
 * Builds small archives in a scratch directory and compares the checks' results and messages word
 * for word. make_zip writes them with minizip, using raw entries for false checksums and
 * set_method to patch in methods that minizip does not write. The tests go from the header rule
 * alone, through the walk that stops at the first fault, to the one that lists faults across an
 * archive.
 */
#include "files/archive_entry_check.h"

#include <gtest/gtest.h>
#include <minizip/zip.h>
#include <zlib.h>

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "files/archive.h"
#include "report/failure_cause.h"
#include "scratch_dir.h"

namespace {

// The defaults let a test name only what matters: {"a", "a"} is a deflated entry with a true
// checksum.
struct Entry {
  std::string name;
  std::string data;
  int method = Z_DEFLATED;
  bool wrong_crc = false;
};

std::uint16_t little16(const std::string& bytes, std::size_t at) {
  // The casts to unsigned char keep a byte of 0x80 or more from turning negative and filling the
  // upper bits.
  return static_cast<std::uint16_t>(static_cast<unsigned char>(bytes[at]) |
                                    static_cast<unsigned char>(bytes[at + 1]) << 8);
}

// Gives the entry `name` the compression method `method` in its local
// header and its central directory record (the zip library writes no
// method it does not know).
void set_method(const std::string& path, const std::string& name, int method) {
  std::string bytes = read_text(path);
  // Each signature is paired with the offset of the name length in its header: 26 in a local
  // header, 28 in a central directory record.
  const std::pair<std::string, std::size_t> headers[] = {{std::string("PK\3\4", 4), 26},
                                                         {std::string("PK\1\2", 4), 28}};
  for (const auto& [signature, length_at] : headers) {
    // The name follows the fixed part of the header, 30 bytes in a local header and 46 in a
    // central record; the method lies at 8 or 10.
    std::size_t name_at = length_at == 26 ? 30 : 46;
    std::size_t method_at = length_at == 26 ? 8 : 10;
    for (std::size_t at = bytes.find(signature); at != std::string::npos;
         at = bytes.find(signature, at + 1)) {
      // Comparing the length as well keeps "a" from matching "a%644%0%0", and a signature that
      // merely occurs in data is passed over unless a matching name follows.
      if (bytes.compare(at + name_at, name.size(), name) != 0 ||
          little16(bytes, at + length_at) != name.size())
        continue;
      // Overwritten in place, so no offset in the archive moves. The high byte is zeroed, which
      // limits methods to 255.
      bytes[at + method_at] = static_cast<char>(method);
      bytes[at + method_at + 1] = 0;
    }
  }
  write_text(path, bytes);
}

// An archive of `entries`; a method other than stored and deflate is
// written as stored and then named in the headers (the data as given, as a
// writer of that method would leave them); an entry with a wrong CRC is
// written raw.
std::string make_zip(const std::string& path, const std::vector<Entry>& entries) {
  zipFile zip = zipOpen(path.c_str(), APPEND_STATUS_CREATE);
  for (const Entry& entry : entries) {
    zip_fileinfo info{};
    bool other = entry.method != 0 && entry.method != Z_DEFLATED;
    // In raw mode minizip stores the bytes as given and takes size and checksum from the closing
    // call. A wrong_crc entry should therefore be stored (method 0), since raw deflate would need
    // data already deflated.
    bool raw = entry.wrong_crc || other;
    int method = other ? 0 : entry.method;
    zipOpenNewFileInZip2(zip, entry.name.c_str(), &info, nullptr, 0, nullptr, 0, nullptr, method,
                         method == 0 ? 0 : 6, raw ? 1 : 0);
    zipWriteInFileInZip(zip, entry.data.data(), static_cast<unsigned>(entry.data.size()));
    uLong crc = crc32(0, reinterpret_cast<const Bytef*>(entry.data.data()), entry.data.size());
    if (raw) {
      // Flipping the lowest bit gives a checksum that is certain to differ from the true one.
      zipCloseFileInZipRaw(zip, entry.data.size(), entry.wrong_crc ? crc ^ 1 : crc);
    } else {
      zipCloseFileInZip(zip);
    }
  }
  zipClose(zip, nullptr);
  // Patching waits for zipClose, which writes the central directory; before it, only the local
  // headers could be changed.
  for (const Entry& entry : entries) {
    if (entry.method != 0 && entry.method != Z_DEFLATED) set_method(path, entry.name, entry.method);
  }
  return path;
}

TEST(EntryHeaderFault, OnlyStoredAndDeflateUnderPlainNames) {
  EXPECT_EQ(entry_header_fault("plugins/a.nasl%644%0%0", 0, 0), std::nullopt);
  EXPECT_EQ(entry_header_fault("plugins/a.nasl", 8, 0x8), std::nullopt);  // data descriptor
  EXPECT_EQ(entry_header_fault("a", 12, 0),
            "compressed with bzip2 (method 12), which installations do not read");
  EXPECT_EQ(entry_header_fault("a", 14, 0),
            "compressed with lzma (method 14), which installations do not read");
  EXPECT_EQ(entry_header_fault("a", 9, 0),
            "compressed with deflate64 (method 9), which installations do not read");
  // 77 has no case in compression_method_name, so it takes the default name.
  EXPECT_EQ(entry_header_fault("a", 77, 0),
            "compressed with unknown (method 77), which installations do not read");
  EXPECT_EQ(entry_header_fault("a", 8, 1), "encrypted, which installations do not read");
  EXPECT_EQ(entry_header_fault("plugins\\a.nasl", 8, 0),
            "its name holds a backslash, which installations do not take for a path");
}

TEST(CheckEntryHeaders, NamesTheFirstEntryThatCannotBeRead) {
  ScratchDir dir;
  clear_failure_cause();
  ArchiveShape shape;
  EXPECT_EQ(check_entry_headers(
                make_zip(dir / "ok.zip", {{"linux", "linux\n"}, {"a%644%0%0", "a", 0}}), &shape),
            0);
  EXPECT_EQ(failure_cause(), "");
  EXPECT_EQ(shape.entries, 2u);
  // 6 bytes of "linux\n" and 1 of "a", the inflated sizes, although the first entry is deflated.
  EXPECT_EQ(shape.bytes, 7u);
  EXPECT_EQ(check_entry_headers(
                make_zip(dir / "bz.zip", {{"linux", "linux\n"}, {"a%644%0%0", "BZh91AY&SY", 12}})),
            -1);
  EXPECT_EQ(failure_cause(),
            "a%644%0%0: compressed with bzip2 (method 12), which installations do not read");
  // The extraction refuses it as well, before anything is written.
  clear_failure_cause();
  EXPECT_EQ(extract_archive(dir / "bz.zip", dir / "out"), -1);
  // "linux" comes before the refused entry and is sound itself, so its absence shows that the
  // headers are all checked before the first file is written.
  EXPECT_FALSE(exists(dir / "out/linux"));
  EXPECT_FALSE(exists(dir / "out/a"));
}

TEST(ArchiveFaults, EveryFaultByEntry) {
  ScratchDir dir;
  // Each entry but "fine" has one fault, so the expected list also fixes the order: archive order,
  // then the missing tag. "crc" is stored because its false checksum needs a raw entry.
  std::string zip = make_zip(dir / "f.zip", {{"docs/", ""},
                                             {"../up%644%0%0", "x"},
                                             {"bz", "BZh91AY&SY", 12},
                                             {"crc", "data", 0, true},
                                             {"win\\name", "w"},
                                             {"fine", "fine"}});
  EXPECT_EQ(archive_faults(zip),
            (std::vector<std::string>{
                "entry docs/: a directory entry, which installations refuse",
                "entry ../up%644%0%0: leads out of the installation",
                "entry bz: compressed with bzip2 (method 12), which installations do not read",
                "entry crc: its data fail their CRC-32 checksum",
                "entry win\\name: its name holds a backslash, which installations do not take for "
                "a path",
                "no entry is named \"linux\": installations refuse it as not for their platform",
            }));
  // The tag is recognised with attribute fields after it, and a sound archive gives an empty list.
  EXPECT_EQ(archive_faults(make_zip(dir / "g.zip", {{"linux%644%0%0", "linux\n"}, {"a", "a"}})),
            std::vector<std::string>{});
  std::string not_zip = dir / "n.zip";
  write_text(not_zip, "not a zip");
  // Just one fault: an archive that does not open is not also reported as lacking the platform
  // tag.
  EXPECT_EQ(archive_faults(not_zip),
            std::vector<std::string>{"not a readable zip archive with entries"});
}

}  // namespace
