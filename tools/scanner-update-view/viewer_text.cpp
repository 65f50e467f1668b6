/*
 * Writes viewer text to a descriptor; diagnostics get their heading, then take the same path as
 * plain text.
 */
#include "viewer_text.h"

#include "report/front_end.h"

void write_text(int fd, const std::string& text, Priority priority) {
  // Checked before prefixing, so empty text never reaches with_priority.
  if (fd < 0 || text.empty()) return;
  const std::string shown = is_journal_stream(fd) ? with_priority(text, priority) : text;
  write_all(fd, shown.data(), shown.size());
}

void say(const std::string& text, int fd, Priority priority) {
  write_text(fd, std::string(kViewerName) + ": " + text + "\n", priority);
}
