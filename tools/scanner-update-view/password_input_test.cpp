/*
 * Checks the password's way from bytes, file or command line to a pipe, mostly with tables of
 * cases run in a loop. The file cases build real files, links and FIFOs in a scratch directory and
 * compare both the result and the exact problem text. The take-over cases fill a ViewCommand by
 * hand, while the blanking cases parse one from the same words that make up a writable argv.
 */
#include "password_input.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "driver/options.h"
#include "scratch_dir.h"

namespace {

// At most one carriage return goes, and only at the end: "pw\r\r\n" is cut at the line feed to
// "pw\r\r" and then loses one, leaving "pw\r". The one inside "a\rb" stays. "secret\r" shows that
// no line feed is needed for the drop.
TEST(PasswordInput, PasswordFromTheFirstLine) {
  struct Case {
    std::string bytes;
    std::string password;
  } cases[] = {
      {"secret\n", "secret"},
      {"secret\r\n", "secret"},
      {"secret", "secret"},
      {"secret\r", "secret"},
      {"\n", ""},
      {"", ""},
      {"first\nsecond\n", "first"},
      {"a\rb\r\n", "a\rb"},
      {"two words\t\n", "two words\t"},
      {"pw\r\r\n", "pw\r"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(password_from_bytes(c.bytes), c.password) << c.bytes;
  }
}

// Every row uses the same path, so the kind of file and its mode are what differ. The FIFO has no
// writer: an open that waited for one would hang the test here instead of failing it.
TEST(PasswordInput, PasswordFileMustBeTheCallersAlone) {
  ScratchDir scratch;
  const std::string file = scratch / "password";
  // The line feed lies 100 bytes past the limit, so the reader never sees it and the first
  // kMaxPasswordLength bytes come back without an error.
  const std::string long_line(kMaxPasswordLength + 100, 'p');
  struct Case {
    const char* what;
    // Runs in the loop, not while the table is built; otherwise the rows would overwrite each
    // other's file before the first read.
    std::function<void()> make;
    std::optional<std::string> password;
    std::string problem;
  } cases[] = {
      {"owner-only file", [&] { write_text(file, "secret\r\nnext\n", 0600); }, "secret", ""},
      {"read-only for the owner", [&] { write_text(file, "secret\n", 0400); }, "secret", ""},
      {"empty file", [&] { write_text(file, "", 0600); }, "", ""},
      {"a line longer than a password", [&] { write_text(file, long_line + "\n", 0600); },
       long_line.substr(0, kMaxPasswordLength), ""},
      {"readable by the group", [&] { write_text(file, "secret\n", 0640); }, std::nullopt,
       "the password file " + file + " must be a regular file of yours that only you can read"},
      {"writable by others", [&] { write_text(file, "secret\n", 0602); }, std::nullopt,
       "the password file " + file + " must be a regular file of yours that only you can read"},
      {"a directory", [&] { std::filesystem::create_directory(file, scratch.path()); },
       std::nullopt,
       "the password file " + file + " must be a regular file of yours that only you can read"},
      {"a FIFO", [&] { ::mkfifo(file.c_str(), 0600); }, std::nullopt,
       "the password file " + file + " must be a regular file of yours that only you can read"},
      {"a symbolic link to an owner-only file",
       [&] {
         // The target alone would pass with this mode, so the refusal can only come from the link.
         write_text(scratch / "target", "secret\n", 0600);
         std::filesystem::create_symlink(scratch / "target", file);
       },
       std::nullopt, "cannot open the password file " + file + ": " + std::strerror(ELOOP)},
      {"no file", [] {}, std::nullopt,
       "cannot open the password file " + file + ": " + std::strerror(ENOENT)},
  };
  for (const Case& c : cases) {
    // Clears what the row before left, of whatever kind; mkfifo and create_symlink fail on a name
    // that exists.
    std::filesystem::remove_all(file);
    std::filesystem::remove_all(scratch / "target");
    c.make();
    std::string problem;
    EXPECT_EQ(read_password_file(file, problem), c.password) << c.what;
    // Compared for accepted rows too: a successful read must leave `problem` empty.
    EXPECT_EQ(problem, c.problem) << c.what;
  }
}

// A true result with no password means that the word was "-" already and the caller's own input is
// to be used; a false one means a refusal. Refused rows also expect their arguments back
// unchanged.
TEST(PasswordInput, TakePasswordHandsTheWordOverOnInput) {
  ScratchDir scratch;
  write_text(scratch / "pw", "from-file\n", 0600);
  const std::vector<std::string> ftp = {"ftp", "host", "pub", "user", "secret"};
  const std::vector<std::string> ftp_input = {"ftp", "host", "pub", "user", "-"};
  const std::vector<std::string> anonymous = {"ftp", "host", "pub"};
  const std::vector<std::string> https_word = {"https", "host", "pub", "user", "pw"};
  const std::vector<std::string> https_input = {"https", "host", "pub", "user", "-"};
  struct Case {
    const char* what;
    std::vector<std::string> arguments;
    std::optional<std::string> password_file;
    bool taken;
    std::optional<std::string> password;
    std::vector<std::string> arguments_after;
    std::string problem;
  } cases[] = {
      {"word on the command line", ftp, std::nullopt, true, "secret", ftp_input, ""},
      {"word already \"-\"", ftp_input, std::nullopt, true, std::nullopt, ftp_input, ""},
      {"form without a password", anonymous, std::nullopt, true, std::nullopt, anonymous, ""},
      {"word before options",
       {"-v", "ftp", "host", "pub", "user", "pw"},
       std::nullopt,
       true,
       "pw",
       {"-v", "ftp", "host", "pub", "user", "-"},
       ""},
      {"password file with \"-\"", ftp_input, scratch / "pw", true, "from-file", ftp_input, ""},
      {"password file with a word", ftp, scratch / "pw", false, std::nullopt, ftp,
       "with --password-file give the password word as \"-\""},
      {"password file without a password form", anonymous, scratch / "pw", false, std::nullopt,
       anonymous,
       "--password-file needs the scanner-update form with user and password, the password "
       "given as \"-\""},
      {"password file for https", https_input, scratch / "pw", true, "from-file", https_input, ""},
      {"https password word", https_word, std::nullopt, true, "pw", https_input, ""},
      {"password file missing", ftp_input, scratch / "none", false, std::nullopt, ftp_input,
       "cannot open the password file " + (scratch / "none") + ": " + std::strerror(ENOENT)},
  };
  for (const Case& c : cases) {
    // Made anew for each row, because take_password writes "-" into the arguments it is given.
    ViewCommand command;
    command.updater_arguments = c.arguments;
    command.password_file = c.password_file;
    std::optional<std::string> password;
    std::string problem;
    // This call fills `password` and `problem` and may change the command; the three checks below
    // look at what it left.
    EXPECT_EQ(take_password(command, password, problem), c.taken) << c.what;
    EXPECT_EQ(password, c.password) << c.what;
    EXPECT_EQ(command.updater_arguments, c.arguments_after) << c.what;
    EXPECT_EQ(problem, c.problem) << c.what;
  }
}

// The expected words keep their length: "secret" becomes six x's and "pw" two. Rows without a
// password word, or with "-" for it, must come back as they were.
TEST(PasswordInput, BlankingLeavesOnlyThePasswordWordChanged) {
  struct Case {
    std::vector<std::string> words;  // the viewer's argv after its name
    std::vector<std::string> after;
  } cases[] = {
      {{"ftp", "host", "pub", "user", "secret"}, {"ftp", "host", "pub", "user", "xxxxxx"}},
      {{"-v", "--", "ftp", "host", "pub", "user", "pw"},
       {"-v", "--", "ftp", "host", "pub", "user", "xx"}},
      {{"ftp", "host", "pub", "user", "-"}, {"ftp", "host", "pub", "user", "-"}},
      {{"ftp", "host", "pub"}, {"ftp", "host", "pub"}},
      {{"https", "host", "pub", "user", "secret"}, {"https", "host", "pub", "user", "xxxxxx"}},
      {{"http", "host", "pub", "user", "pw"}, {"http", "host", "pub", "user", "xx"}},
      {{"-v", "https", "host:8443", "pub", "user", "-"},
       {"-v", "https", "host:8443", "pub", "user", "-"}},
      {{"https", "host", "pub"}, {"https", "host", "pub"}},
  };
  for (const Case& c : cases) {
    // The program's name has to be there, since the index of the password word is worked out from
    // argc, which counts it.
    std::vector<std::string> storage = {"scanner-update-view"};
    storage.insert(storage.end(), c.words.begin(), c.words.end());
    std::vector<char*> argv;
    // The pointers lead into `storage`, which must not grow from here on: a reallocation could
    // leave them dangling.
    for (std::string& word : storage) argv.push_back(word.data());
    // Parsed from the row's own words, so blanking `storage` cannot change the command.
    std::optional<ViewCommand> command =
        parse_view_command(std::vector<std::string>(c.words.begin(), c.words.end()));
    ASSERT_TRUE(command) << c.words[0];
    blank_password_word(static_cast<int>(argv.size()), argv.data(), *command);
    // Read back as C strings up to their terminators, so a changed length would show as well as a
    // changed letter.
    std::vector<std::string> after(argv.begin() + 1, argv.end());
    EXPECT_EQ(after, c.after) << c.words.back();
  }
}

TEST(PasswordInput, PipeHoldsTheTextAndEnds) {
  UniqueFd reading = pipe_holding("secret\n");
  ASSERT_TRUE(reading);
  char buffer[64];
  std::string got;
  // Ends only when read gives 0 or fails. If a write end were still open, read would wait for more
  // after the seven bytes and the test would hang.
  for (ssize_t n; (n = ::read(reading.get(), buffer, sizeof buffer)) > 0;) got.append(buffer, n);
  EXPECT_EQ(got, "secret\n");
}

}  // namespace
