// The cause of the failure a run is about to report. Library operations
// (files, archive, sources, child processes) print nothing; where they fail
// they note what went wrong here: the path with the system's error text, a
// peer's reply line, a child's exit status. The run, right after its own
// MSG_ERROR, shows the noted cause as one MSG_VERBOSE line, so that a
// verbose run, its log and the viewer's log say why, while the plain output
// stays as it was.
#pragma once

#include <string>

// Notes a cause unless one is noted already since the last clear: the first
// note is the innermost, most precise one. errno is kept.
void note_failure_cause(const char* format, ...) __attribute__((format(printf, 1, 2)));

// Notes "<path>: <text of errno>" (errno is kept).
void note_path_failure(const std::string& path);

// Forgets the noted cause.
void clear_failure_cause();

// The noted cause, "" when none.
const std::string& failure_cause();

// Reports the noted cause as one MSG_VERBOSE line and forgets it; nothing
// when there is none.
void report_failure_cause();
