#include "viewer_text.h"

#include "report/front_end.h"

void write_text(int fd, const std::string& text) {
  if (fd >= 0 && !text.empty()) write_all(fd, text.data(), text.size());
}

void say(const std::string& text, int fd) {
  write_text(fd, std::string(kViewerName) + ": " + text + "\n");
}
