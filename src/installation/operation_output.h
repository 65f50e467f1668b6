// Where the operations on an installation (rollback, pruning) write the
// lines that tell an administrator what they do. A program sets the writer
// once (the viewer's puts each line on its terminal or journal with its
// priority); without one, lines go to standard output. Errors go through
// report() as everywhere else. A program that keeps a log sets a log
// writer as well: it takes every line, also those a quiet run leaves off
// the screen (what pruning removed), so that the log tells all that was
// done.
#pragma once

#include <functional>
#include <string>

enum class LineKind { info, warning };

using LineWriter = std::function<void(const std::string& line, LineKind kind)>;

// Replaces the writer; an empty one restores standard output.
void set_operation_line_writer(LineWriter writer);

// Replaces the log writer; an empty one logs nothing.
void set_operation_log_writer(LineWriter writer);

// Writes one line (its newline added here) through the writer, made
// terminal-safe first (report/terminal_text.h), and to the log writer.
void write_operation_line(const std::string& line, LineKind kind = LineKind::info);

// A line that is not shown, only logged: to the log writer alone.
void log_operation_line(const std::string& line, LineKind kind = LineKind::info);
