// Start-up of the updater: moving into the program's own directory, reading
// the command line into `settings`, deriving the default FTP password and
// SOCKS user, and the main routine that picks and runs one mode.
#pragma once

#include <cstddef>
#include <functional>
#include <string>

#include "driver/settings.h"

// Changes into the directory that holds the program: the directory part of
// `program_name` when that is a path to the program file itself, otherwise
// (a bare name found on the search path, a symbolic link) the directory of
// the program file as the kernel names it. Ends the process with status 1
// and a message on standard error when that directory cannot be entered.
// 0 when done.
int enter_program_dir(char* program_name);

// Fills `settings` from the command line, or ends the process through
// print_usage. The FTP password word is blanked in `argv` once copied; a
// password word "-" stands for the first line of standard input.
void parse_options(int argc, char** argv);

// Reads the positional words of one repository form ("ftp host path
// [user password]", "http host path", "file path" and the others; not
// "mirrors FILE", which only the command line takes) into `into`. A
// password word "-" stands for what `password_input` gives. False for
// words that make no form.
bool read_repository_form(int count, char** words, Settings& into,
                          const std::function<std::string()>& password_input);

// The longest password taken from a line; a longer line is cut there.
inline constexpr std::size_t kMaxPasswordLength = 1024;

// The first line read from `fd` without its line end (LF or CR LF), cut to
// kMaxPasswordLength bytes, "" when there is none. The line is read one
// byte at a time up to its end (64 KiB at most), so that what follows it on
// a shared input is left for others.
std::string read_password_line(int fd);

// Writes the usage text to standard error and exits with status 1.
[[noreturn]] void print_usage(const char* program_name);

// The usage text with `program_name` in each of its five places.
const char* usage_format();

// The local user name: the login name (at most 20 characters) or "user<uid>".
std::string local_user_name();

// Fills ftp_password and socks_user where the command line left them unset.
void set_default_user();

// The same for the settings of one repository (a mirror).
void fill_default_user(Settings& repository);

// The whole program: start-up, one mode, the exit status.
int updater_main(int argc, char** argv);
