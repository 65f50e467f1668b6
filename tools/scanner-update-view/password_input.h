// The repository password (FTP, http or https) on its way from the viewer's caller to the updater:
// it never stays on a command line. A password word given on the viewer's command line is blanked
// there and handed to the updater on its standard input (the updater reads the word "-" as "the
// first line of standard input"); so is the first line of a --password-file.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "base/unique_fd.h"
#include "view_command.h"

// The password that the first bytes read from a password file give: up to
// the first line feed, a carriage return before it dropped.
std::string password_from_bytes(std::string_view bytes);

// The password in the first line of the file at `path` (at most
// kMaxPasswordLength bytes of it). The file must be a regular file of the
// caller's that no one else can read; a symbolic link is not followed. On
// failure nothing, with `problem` saying why.
std::optional<std::string> read_password_file(const std::string& path, std::string& problem);

// Overwrites the password word among the viewer's own arguments (`argv`,
// whose last words are `command`'s updater arguments) with "x"s, so that the
// process list never shows it for longer than the start takes. A word "-"
// stays.
void blank_password_word(int argc, char** argv, const ViewCommand& command);

// Replaces the password word of `command` by "-" and sets `password` to what
// the updater is to read from its standard input: the word itself, or the
// password file's line. Nothing to hand over when the word is "-" already
// (the caller's standard input then reaches the updater). False, with
// `problem` saying what is wrong, when the password cannot be taken.
bool take_password(ViewCommand& command, std::optional<std::string>& password,
                   std::string& problem);

// A pipe that holds `text` and is closed for writing: its reading end, or an
// invalid descriptor (errno set). For texts smaller than a pipe's buffer.
UniqueFd pipe_holding(const std::string& text);
