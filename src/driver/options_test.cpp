/*
 * Checks how much of an input read_password_line consumes as well as what it returns. Each table
 * case puts its text in a memory file, takes the password from it, then drains the same
 * descriptor. Both reads share one file offset, so the drained text shows exactly where the first
 * one stopped. A second test covers a descriptor whose reads fail.
 */
#include "driver/options.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/mman.h>
#include <unistd.h>

#include <string>

#include "base/unique_fd.h"

namespace {

// A file holding `text`, read from its start.
UniqueFd input_holding(const std::string& text) {
  UniqueFd file(::memfd_create("password-input", MFD_CLOEXEC));
  // Writing leaves the offset at the end, so without the seek back every case would read as empty
  // input.
  if (!file || ::write(file.get(), text.data(), text.size()) != static_cast<ssize_t>(text.size()) ||
      ::lseek(file.get(), 0, SEEK_SET) != 0)
    return UniqueFd();
  return file;
}

std::string rest_of(int fd) {
  std::string rest;
  char buffer[4096];
  ssize_t got;
  while ((got = ::read(fd, buffer, sizeof buffer)) > 0)
    rest.append(buffer, static_cast<std::size_t>(got));
  return rest;
}

TEST(ReadPasswordLine, TakesTheFirstLineAndLeavesTheRestUnread) {
  const std::string cap(kMaxPasswordLength, 'p');
  struct Case {
    const char* what;
    std::string input;
    std::string password;
    std::string left;
  } cases[] = {
      {"line feed", "pw\n", "pw", ""},
      {"carriage return and line feed", "pw\r\n", "pw", ""},
      {"no line end", "pw", "pw", ""},
      {"empty input", "", "", ""},
      {"empty line", "\nnext\n", "", "next\n"},
      {"spaces and a lone carriage return are the password's", " p\rw \n", " p\rw ", ""},
      {"later lines stay for others", "pw\nrest", "pw", "rest"},
      {"a line as long as the cap", cap + "\nrest", cap, "rest"},
      {"the same with CR LF", cap + "\r\nrest", cap, "rest"},
      {"a longer line is cut at the cap", cap + "xyz\r\nrest", cap, "rest"},
      {"an endless line is read no further than 64 KiB", std::string(65536, 'p') + "rest", cap,
       "rest"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    UniqueFd input = input_holding(c.input);
    ASSERT_TRUE(input);
    EXPECT_EQ(read_password_line(input.get()), c.password);
    // Must follow the password read: for the cap plus "xyz\r\nrest", only "rest" may remain, so
    // the cut-off tail is consumed too.
    EXPECT_EQ(rest_of(input.get()), c.left);
  }
}

TEST(ReadPasswordLine, AnUnreadableInputGivesNoPassword) {
  // read() fails on a directory.
  UniqueFd directory(::open("/", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  ASSERT_TRUE(directory);
  EXPECT_EQ(read_password_line(directory.get()), "");
}

}  // namespace
