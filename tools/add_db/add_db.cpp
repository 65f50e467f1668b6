// add_db: the scanner's database merge tool, as the updater calls it.
//
//   add_db FILE.vdb DB   merges the records of FILE.vdb into DB.idx/DB.dat
//   add_db -l DB         checks DB and lists its records
//
// A database file holds one record per line, "ID<TAB>TEXT": the id is 1 to
// 64 characters of letters, digits and ".:_-"; empty lines and lines
// starting with "#" are skipped. A record replaces an earlier one of the same
// id, in the same file or in the database.
//
// DB.dat holds every record as a line "ID<TAB>TEXT", sorted by id. DB.idx
// starts with "vulndata-index 1 SIZE CRC" (size and CRC-32 of DB.dat it was
// made for), then one line "ID OFFSET LENGTH" per record of DB.dat. Both are
// replaced by rename, data first: after a crash between the two renames the
// index no longer matches the data and the next merge rebuilds it from the
// data, which always hold a whole merge.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zlib.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <map>
#include <optional>
#include <sstream>
#include <string>

#include "base/file_io.h"
#include "base/unique_fd.h"
#include "project_version.h"

namespace {

using Records = std::map<std::string, std::string>;

constexpr std::size_t kMaxIdLength = 64;
constexpr const char* kIndexMagic = "vulndata-index 1";

[[noreturn]] void fail(const std::string& message) {
  std::fprintf(stderr, "add_db: %s\n", message.c_str());
  std::exit(1);
}

bool is_valid_id(const std::string& id) {
  if (id.empty() || id.size() > kMaxIdLength) return false;
  for (unsigned char c : id) {
    if (!std::isalnum(c) && !std::strchr(".:_-", c)) return false;
  }
  return true;
}

// The whole file, or nullopt when it does not exist; any other failure ends
// the program.
std::optional<std::string> read_file(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) {
    if (errno == ENOENT) return std::nullopt;
    fail("cannot open " + path + ": " + std::strerror(errno));
  }
  std::ostringstream contents;
  contents << in.rdbuf();
  if (in.bad()) fail("cannot read " + path);
  return contents.str();
}

// Adds the records of `text` to `records`; false at the first malformed
// line, whose number goes to `bad_line`.
bool parse_records(const std::string& text, Records& records, std::size_t& bad_line) {
  std::istringstream in(text);
  std::string line;
  for (std::size_t number = 1; std::getline(in, line); ++number) {
    if (line.empty() || line[0] == '#') continue;
    std::size_t tab = line.find('\t');
    std::string id = line.substr(0, tab);
    if (tab == std::string::npos || !is_valid_id(id) || line.find('\0') != std::string::npos) {
      bad_line = number;
      return false;
    }
    records[id] = line.substr(tab + 1);
  }
  return true;
}

unsigned long checksum(const std::string& data) {
  return crc32(0, reinterpret_cast<const Bytef*>(data.data()), static_cast<uInt>(data.size()));
}

std::string render_data(const Records& records) {
  std::string data;
  for (const auto& [id, text] : records) data += id + "\t" + text + "\n";
  return data;
}

std::string render_index(const Records& records, const std::string& data) {
  std::ostringstream index;
  index << kIndexMagic << " " << data.size() << " " << checksum(data) << "\n";
  std::size_t offset = 0;
  for (const auto& [id, text] : records) {
    std::size_t length = id.size() + 1 + text.size() + 1;
    index << id << " " << offset << " " << length << "\n";
    offset += length;
  }
  return index.str();
}

// Replaces `path` with `contents`: written to a temporary file, flushed to
// disk and renamed over, so `path` is always either old or new, never half.
// The temporary name is fixed ("<path>.new", mode 0644), so a merge run
// again after a crash writes over what the crashed one left.
void replace_database_file(const std::string& path, const std::string& contents) {
  std::string temporary = path + ".new";
  UniqueFd fd(::open(temporary.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644));
  if (!fd) fail("cannot create " + temporary + ": " + std::strerror(errno));
  if (write_all(fd.get(), contents.data(), contents.size()) < 0 || ::fsync(fd.get()) != 0)
    fail("cannot write " + temporary + ": " + std::strerror(errno));
  fd.reset();
  if (::rename(temporary.c_str(), path.c_str()) != 0)
    fail("cannot replace " + path + ": " + std::strerror(errno));
  sync_directory(".");
}

Records load_database(const std::string& database) {
  Records records;
  std::optional<std::string> data = read_file(database + ".dat");
  std::size_t bad_line = 0;
  if (data && !parse_records(*data, records, bad_line))
    fail(database + ".dat is damaged at line " + std::to_string(bad_line));
  return records;
}

int merge(const std::string& file, const std::string& database) {
  std::optional<std::string> text = read_file(file);
  if (!text) fail("cannot open " + file + ": " + std::strerror(ENOENT));
  Records additions;
  std::size_t bad_line = 0;
  if (!parse_records(*text, additions, bad_line))
    fail(file + ": malformed record at line " + std::to_string(bad_line));

  Records records = load_database(database);
  for (auto& [id, record] : additions) records[id] = std::move(record);
  std::string data = render_data(records);
  replace_database_file(database + ".dat", data);
  replace_database_file(database + ".idx", render_index(records, data));
  return 0;
}

// Lists the records through the index, after checking that the index was
// made for the data and that every entry points at its record.
int list(const std::string& database) {
  std::string data = read_file(database + ".dat").value_or("");
  std::optional<std::string> index = read_file(database + ".idx");
  if (!index) fail(database + ".idx is missing");
  std::istringstream in(*index);
  std::string header;
  std::getline(in, header);
  std::string expected = std::string(kIndexMagic) + " " + std::to_string(data.size()) + " " +
                         std::to_string(checksum(data));
  if (header != expected) fail(database + ".idx does not match " + database + ".dat");

  std::string id;
  std::size_t offset = 0;
  std::size_t length = 0;
  while (in >> id >> offset >> length) {
    if (offset + length > data.size() || length < id.size() + 2 ||
        data.compare(offset, id.size() + 1, id + "\t") != 0)
      fail(database + ".idx entry " + id + " is wrong");
    std::printf("%s %s\n", id.c_str(),
                data.substr(offset + id.size() + 1, length - id.size() - 2).c_str());
  }
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc == 2 && std::strcmp(argv[1], "--version") == 0) {
    std::printf("add_db %s\n", SCANNER_UPDATE_VERSION);
    return 0;
  }
  if (argc == 2 && std::strcmp(argv[1], "--help") == 0) {
    std::printf(
        "usage: add_db FILE.vdb DATABASE\n       add_db -l DATABASE\n\n"
        "Merges the records of FILE.vdb (lines \"ID<TAB>TEXT\") into DATABASE.idx and\n"
        "DATABASE.dat; with -l, checks DATABASE and lists its records.\n");
    return 0;
  }
  if (argc == 3 && std::strcmp(argv[1], "-l") == 0) return list(argv[2]);
  if (argc == 3 && argv[1][0] != '-') return merge(argv[1], argv[2]);
  std::fprintf(stderr, "usage: add_db FILE.vdb DATABASE\n       add_db -l DATABASE\n");
  return 2;
}
