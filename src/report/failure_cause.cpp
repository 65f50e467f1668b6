/*
 * Keeps one failure text for the whole process: the first note after a clear stays until it is
 * cleared or reported.
 */
#include "report/failure_cause.h"

#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstring>

#include "report/report.h"

namespace {

std::string noted;

}  // namespace

void note_failure_cause(const char* format, ...) {
  if (!noted.empty()) return;
  int saved_errno = errno;
  char text[1024];
  va_list args;
  va_start(args, format);
  int length = std::vsnprintf(text, sizeof text, format, args);
  va_end(args);
  // vsnprintf returns the length the full text would have, so a longer one is cut to 1023
  // characters; an empty text or an error notes nothing.
  if (length > 0) noted.assign(text, std::min<std::size_t>(length, sizeof text - 1));
  errno = saved_errno;
}

void note_path_failure(const std::string& path) {
  int saved_errno = errno;
  note_failure_cause("%s: %s", path.c_str(),
                     saved_errno != 0 ? std::strerror(saved_errno) : "cut short");
  errno = saved_errno;
}

void clear_failure_cause() { noted.clear(); }

const std::string& failure_cause() { return noted; }

void report_failure_cause() {
  if (noted.empty()) return;
  report(MSG_VERBOSE, "%s", noted.c_str());
  noted.clear();
}
