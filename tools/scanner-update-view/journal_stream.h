// Lines for the systemd journal. A service's standard output and error are
// a stream to journald, which takes a line's syslog priority from a "<N>"
// prefix (sd-daemon(3)); with it `journalctl -p err` lists the failures of
// a run and leaves out its progress. systemd names the stream it connected
// in JOURNAL_STREAM ("device:inode"); only a descriptor that is that very
// stream gets the prefixes, so a terminal, a pipe or a file never does,
// nor a process that merely inherited the variable.
#pragma once

#include <sys/stat.h>

#include <string>

// The syslog priority of a line the viewer writes.
enum class Priority { error = 3, warning = 4, info = 6 };

// Whether `variable` (the value of JOURNAL_STREAM, or null) names the file
// that `info` describes.
bool names_journal_stream(const char* variable, const struct stat& info);

// Whether the descriptor `fd` is the journal stream of this process.
bool is_journal_stream(int fd);

// `text` with "<N>" put before every line in it.
std::string with_priority(const std::string& text, Priority priority);
