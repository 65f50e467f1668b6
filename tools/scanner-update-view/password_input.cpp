/*
 * Moves a password from the viewer's arguments or a file towards the updater's standard input.
 * take_password settles the source and leaves "-" in the command, going through read_password_file
 * and password_from_bytes for a file; pipe_holding turns a text into a descriptor that yields it.
 * blank_password_word writes to argv itself, whose memory the command's strings do not share.
 */
#include "password_input.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "base/file_io.h"
#include "driver/options.h"
#include "report/front_end.h"

std::string password_from_bytes(std::string_view bytes) {
  // Without a line feed find gives npos, and substr then takes all the bytes.
  std::string password(bytes.substr(0, bytes.find('\n')));
  if (!password.empty() && password.back() == '\r') password.pop_back();
  return password;
}

std::optional<std::string> read_password_file(const std::string& path, std::string& problem) {
  UniqueFd file(open_private_file(path, "password file", problem));
  if (!file) return std::nullopt;
  char buffer[kMaxPasswordLength];
  // An empty file gives 0 here and so an empty password, not a failure.
  ssize_t got = ::read(file.get(), buffer, sizeof buffer);
  if (got < 0) {
    problem = "cannot read the password file " + path + ": " + std::strerror(errno);
    return std::nullopt;
  }
  return password_from_bytes(std::string_view(buffer, static_cast<std::size_t>(got)));
}

void blank_password_word(int argc, char** argv, const ViewCommand& command) {
  std::optional<std::size_t> at = password_word(command.updater_arguments);
  if (!at) return;
  // The updater arguments are the tail of argv: with argc 6, five of them and the password at 4,
  // the index is 6 - 5 + 4 = 5.
  std::size_t index = static_cast<std::size_t>(argc) - command.updater_arguments.size() + *at;
  if (std::strcmp(argv[index], kPasswordFromInput) == 0) return;
  std::memset(argv[index], 'x', std::strlen(argv[index]));
}

bool take_password(ViewCommand& command, std::optional<std::string>& password,
                   std::string& problem) {
  std::optional<std::size_t> at = password_word(command.updater_arguments);
  if (!at) {
    if (!command.password_file) return true;
    problem =
        "--password-file needs the scanner-update form with user and password, the password "
        "given as \"-\"";
    return false;
  }
  std::string& word = command.updater_arguments[*at];
  if (command.password_file) {
    if (word != kPasswordFromInput) {
      problem = "with --password-file give the password word as \"-\"";
      return false;
    }
    password = read_password_file(*command.password_file, problem);
    return password.has_value();
  }
  if (word != kPasswordFromInput) {
    // The copy comes first because `word` refers into the command and is overwritten next.
    password = word;
    word = kPasswordFromInput;
  }
  return true;
}

UniqueFd pipe_holding(const std::string& text) {
  int ends[2];
  if (::pipe2(ends, O_CLOEXEC) != 0) return UniqueFd();
  // `writing` closes on return, so the reader meets end of file after the text.
  UniqueFd reading(ends[0]), writing(ends[1]);
  // Far smaller than a pipe's buffer: the write never waits.
  if (write_all(writing.get(), text.data(), text.size()) != static_cast<ssize_t>(text.size()))
    return UniqueFd();
  return reading;
}
