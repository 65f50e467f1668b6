// The viewer's names and its two ways of writing: a text to a descriptor,
// and a diagnostic line headed by the viewer's name. Every line carries its
// syslog priority when the descriptor is the journal (journal_stream.h).
#pragma once

#include <unistd.h>

#include <string>

#include "journal_stream.h"

inline constexpr const char* kViewerName = "scanner-update-view";
inline constexpr const char* kUpdaterName = "scanner-update";

// Writes all of `text` (whole lines, when the descriptor is the journal) to
// `fd`; nothing when `fd` is invalid or `text` empty.
void write_text(int fd, const std::string& text, Priority priority = Priority::info);

// "scanner-update-view: TEXT" and a line end, on `fd` (standard error unless
// told otherwise); an error unless told otherwise.
void say(const std::string& text, int fd = STDERR_FILENO, Priority priority = Priority::error);
