/*
 * Compares the numbers in the variable with those fstat gives for a descriptor, and prefixes text
 * in one pass over its characters.
 */
#include "journal_stream.h"

#include <cinttypes>
#include <cstdio>
#include <cstdlib>

bool names_journal_stream(const char* variable, const struct stat& info) {
  if (variable == nullptr) return false;
  uintmax_t device = 0;
  uintmax_t inode = 0;
  int consumed = 0;
  // %n does not count in the result, so 2 means both numbers were read; the end test then refuses
  // "25:123456x".
  if (std::sscanf(variable, "%" SCNuMAX ":%" SCNuMAX "%n", &device, &inode, &consumed) != 2 ||
      variable[consumed] != '\0') {
    return false;
  }
  return device == static_cast<uintmax_t>(info.st_dev) &&
         inode == static_cast<uintmax_t>(info.st_ino);
}

bool is_journal_stream(int fd) {
  const char* variable = std::getenv("JOURNAL_STREAM");
  struct stat info;
  return variable != nullptr && ::fstat(fd, &info) == 0 && names_journal_stream(variable, info);
}

std::string with_priority(const std::string& text, Priority priority) {
  const std::string prefix = "<" + std::to_string(static_cast<int>(priority)) + ">";
  std::string prefixed;
  prefixed.reserve(text.size() + prefix.size());
  bool line_start = true;
  for (char c : text) {
    if (line_start) prefixed += prefix;
    prefixed += c;
    // The prefix waits for a next character, so a final line feed adds none.
    line_start = c == '\n';
  }
  return prefixed;
}
