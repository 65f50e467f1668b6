/*
 * Finds the updater's version by searching the bytes of its program file, so the updater need not
 * be run. show_versions prints the viewer's line first, then has the file read and its bytes
 * searched; a failure at either step comes back as an empty optional.
 */
#include "version_probe.h"

#include <unistd.h>

#include <fstream>
#include <sstream>

#include "project_version.h"
#include "viewer_text.h"

namespace {

// Longer than any version the project gives itself: a mark followed by this
// much text is not one.
constexpr std::size_t kMaxVersionLength = 64;

}  // namespace

std::optional<std::string> version_in_program_text(const std::string& contents) {
  // The closing space keeps a longer name, such as that in the viewer's own mark, from matching.
  const std::string mark = std::string("@(#)") + kUpdaterName + " ";
  std::size_t at = contents.find(mark);
  if (at == std::string::npos) return std::nullopt;
  std::size_t start = at + mark.size();
  std::size_t end = contents.find('\0', start);
  // A first mark that fails here ends the search: a later one is not tried.
  if (end == std::string::npos || end == start || end - start > kMaxVersionLength) {
    return std::nullopt;
  }
  return contents.substr(start, end - start);
}

std::optional<std::string> version_in_program_file(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return std::nullopt;
  std::ostringstream contents;
  contents << in.rdbuf();
  return version_in_program_text(contents.str());
}

int show_versions(const std::optional<std::string>& updater) {
  write_text(STDOUT_FILENO, std::string(kViewerName) + " " + SCANNER_UPDATE_VERSION + "\n");
  std::optional<std::string> version;
  if (updater) version = version_in_program_file(*updater);
  if (!version) {
    say("cannot read the version of " + (updater ? *updater : std::string(kUpdaterName)));
    return 1;
  }
  write_text(STDOUT_FILENO, std::string(kUpdaterName) + " " + *version + "\n");
  return 0;
}
