// --version: the viewer's own version and that of the updater beside it,
// which the updater's program file carries as a what(1) mark
// ("@(#)scanner-update VERSION" and a zero byte), since its command line
// has no version option.
#pragma once

#include <optional>
#include <string>

// The VERSION of the first mark in `contents` (a program file's bytes):
// 1 to 64 bytes ended by a zero byte. Nothing without such a mark.
std::optional<std::string> version_in_program_text(const std::string& contents);

// The same for the program file at `path`; nothing when it cannot be read.
std::optional<std::string> version_in_program_file(const std::string& path);

// Writes "scanner-update-view VERSION", then "scanner-update VERSION" of the
// updater at `updater`, to standard output. 1, after saying so, when the
// updater's version cannot be read (or there is no `updater`), else 0.
int show_versions(const std::optional<std::string>& updater);
