#include "update/backup_record.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>

#include "files/unique_fd.h"

namespace {

constexpr const char* kFirstLine = "scanner-update backup record 1";
constexpr const char* kHexDigits = "0123456789ABCDEF";

int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  return -1;
}

// Splits "keyword value" at the first space.
bool split_item(const std::string& line, std::string& keyword, std::string& value) {
  std::size_t space = line.find(' ');
  if (space == std::string::npos) return false;
  keyword = line.substr(0, space);
  value = decode_record_value(line.substr(space + 1));
  return true;
}

bool write_all_to(int fd, const std::string& text) {
  std::size_t done = 0;
  while (done < text.size()) {
    ssize_t written = ::write(fd, text.data() + done, text.size() - done);
    if (written < 0 && errno == EINTR) continue;
    if (written <= 0) return false;
    done += static_cast<std::size_t>(written);
  }
  return true;
}

std::string directory_of(const std::string& path) {
  std::size_t slash = path.rfind('/');
  return slash == std::string::npos ? "." : path.substr(0, slash + 1);
}

}  // namespace

std::string encode_record_value(const std::string& value) {
  std::string text;
  for (char c : value) {
    auto byte = static_cast<unsigned char>(c);
    if (byte < 0x20 || c == '%') {
      text += '%';
      text += kHexDigits[byte >> 4];
      text += kHexDigits[byte & 0xF];
    } else {
      text += c;
    }
  }
  return text;
}

std::string decode_record_value(const std::string& text) {
  std::string value;
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '%' && i + 2 < text.size() && hex_value(text[i + 1]) >= 0 &&
        hex_value(text[i + 2]) >= 0) {
      value += static_cast<char>(hex_value(text[i + 1]) * 16 + hex_value(text[i + 2]));
      i += 2;
    } else {
      value += text[i];
    }
  }
  return value;
}

std::string format_backup_record(const BackupRecord& record) {
  std::string text = std::string(kFirstLine) + "\n";
  text += "from " + encode_record_value(record.from) + "\n";
  text += "to " + encode_record_value(record.to) + "\n";
  text += "archive " + encode_record_value(record.archive) + "\n";
  for (const std::string& path : record.saved) text += "saved " + encode_record_value(path) + "\n";
  for (const std::string& path : record.added) text += "added " + encode_record_value(path) + "\n";
  return text + "end\n";
}

int parse_backup_record(const std::string& text, BackupRecord& record) {
  BackupRecord read;
  bool has_from = false, has_to = false, has_archive = false, ended = false;
  std::size_t start = 0;
  bool first = true;
  while (start < text.size()) {
    std::size_t newline = text.find('\n', start);
    if (newline == std::string::npos) return -1;  // a cut last line
    std::string line = text.substr(start, newline - start);
    start = newline + 1;
    if (ended) return -1;  // nothing may follow "end"
    if (first) {
      if (line != kFirstLine) return -1;
      first = false;
      continue;
    }
    if (line == "end") {
      ended = true;
      continue;
    }
    std::string keyword, value;
    if (!split_item(line, keyword, value)) return -1;
    if (keyword == "from") {
      read.from = value;
      has_from = true;
    } else if (keyword == "to") {
      read.to = value;
      has_to = true;
    } else if (keyword == "archive") {
      read.archive = value;
      has_archive = true;
    } else if (keyword == "saved") {
      read.saved.push_back(value);
    } else if (keyword == "added") {
      read.added.push_back(value);
    } else {
      return -1;
    }
  }
  if (!ended || !has_from || !has_to || !has_archive) return -1;
  record = std::move(read);
  return 0;
}

int read_backup_record(const std::string& path, BackupRecord& record) {
  UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW));
  if (!fd) return -1;
  struct stat info;
  if (::fstat(fd.get(), &info) != 0 || !S_ISREG(info.st_mode)) return -1;
  std::string text;
  char buffer[4096];
  for (;;) {
    ssize_t got = ::read(fd.get(), buffer, sizeof buffer);
    if (got < 0 && errno == EINTR) continue;
    if (got < 0) return -1;
    if (got == 0) break;
    text.append(buffer, static_cast<std::size_t>(got));
  }
  return parse_backup_record(text, record);
}

int write_backup_record(const std::string& path, const BackupRecord& record) {
  std::string temporary = path + ".tmpXXXXXX";
  UniqueFd fd(::mkostemp(temporary.data(), O_CLOEXEC));
  if (!fd) return -1;
  bool written = ::fchmod(fd.get(), 0644) == 0 &&
                 write_all_to(fd.get(), format_backup_record(record)) && ::fsync(fd.get()) == 0;
  fd.reset();
  if (!written || ::rename(temporary.c_str(), path.c_str()) != 0) {
    ::unlink(temporary.c_str());
    return -1;
  }
  UniqueFd directory(::open(directory_of(path).c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (directory) ::fsync(directory.get());
  return 0;
}
