#include "installation/operation_output.h"

#include <unistd.h>

#include <utility>

#include "base/file_io.h"

namespace {

LineWriter& line_writer() {
  static LineWriter writer;
  return writer;
}

}  // namespace

void set_operation_line_writer(LineWriter writer) { line_writer() = std::move(writer); }

void write_operation_line(const std::string& line, LineKind kind) {
  if (line_writer()) {
    line_writer()(line, kind);
    return;
  }
  const std::string text = line + "\n";
  write_all(STDOUT_FILENO, text.data(), text.size());
}
