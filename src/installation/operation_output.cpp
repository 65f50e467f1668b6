#include "installation/operation_output.h"

#include <unistd.h>

#include <utility>

#include "base/file_io.h"
#include "report/terminal_text.h"

namespace {

LineWriter& line_writer() {
  static LineWriter writer;
  return writer;
}

LineWriter& log_writer() {
  static LineWriter writer;
  return writer;
}

}  // namespace

void set_operation_line_writer(LineWriter writer) { line_writer() = std::move(writer); }

void set_operation_log_writer(LineWriter writer) { log_writer() = std::move(writer); }

void log_operation_line(const std::string& line, LineKind kind) {
  if (log_writer()) log_writer()(terminal_safe_text(line), kind);
}

void write_operation_line(const std::string& line, LineKind kind) {
  // The lines quote names from the installation's records and from
  // directories anyone able to write tmp/ names: none may drive a terminal.
  const std::string safe = terminal_safe_text(line);
  if (log_writer()) log_writer()(safe, kind);
  if (line_writer()) {
    line_writer()(safe, kind);
    return;
  }
  const std::string text = safe + "\n";
  write_all(STDOUT_FILENO, text.data(), text.size());
}
