/*
 * Turns the warnings of an ended run into one up or down outcome per mirror. The arguments lead to
 * the list file, the list is read again for its names, and each name is looked for at the start of
 * the warnings. Logins are cut only when the label is made, after that match, because a warning
 * may carry the name with its login.
 */
#include "mirror_outcomes.h"

#include <sstream>

#include "driver/mirror_list.h"
#include "view_command.h"

namespace {

// The positions of the host words in the words of each kind of repository
// (the kind first): the proxy's or relay's host and the repository's.
std::vector<std::size_t> host_positions(const std::string& kind) {
  if (kind == "ftp" || kind == "http" || kind == "https") return {1};
  if (kind == "ftp-wwwproxy") return {1, 2};
  // In "ftp-socks relay 1080 host path" word 2 is the relay's port, so the second host is word 3.
  if (kind == "ftp-socks") return {1, 3};
  return {};
}

}  // namespace

std::optional<std::string> mirror_list_of(const std::vector<std::string>& arguments,
                                          const std::string& directory) {
  std::vector<std::size_t> positional = positional_words(arguments);
  if (positional.size() != 2 || arguments[positional[0]] != "mirrors") return std::nullopt;
  const std::string& file = arguments[positional[1]];
  // The empty case must leave here: back() on an empty directory is undefined.
  if (file.starts_with('/') || directory.empty()) return file;
  return (directory.back() == '/' ? directory : directory + "/") + file;
}

std::string mirror_label(const std::string& name) {
  std::istringstream in(name);
  std::vector<std::string> words;
  for (std::string word; in >> word;) words.push_back(word);
  // A blank name has no words[0] to take the kind from.
  if (words.empty()) return name;
  for (std::size_t at : host_positions(words[0])) {
    if (at >= words.size()) continue;
    // The last "@" ends the login, since a password may hold one: "a:b@c@host" becomes "host".
    std::size_t login_end = words[at].rfind('@');
    if (login_end != std::string::npos) words[at].erase(0, login_end + 1);
  }
  std::string label;
  for (const std::string& word : words) label += (label.empty() ? "" : " ") + word;
  return label;
}

std::vector<MirrorOutcome> mirror_outcomes(const std::vector<std::string>& names,
                                           const RunTrace& trace) {
  std::vector<MirrorOutcome> outcomes;
  if (!trace.index_requested) return outcomes;
  for (const std::string& name : names) {
    // The closing " failed: " keeps "file /a" from matching a warning about "file /a/b".
    const std::string failed = "Mirror " + name + " failed: ";
    bool up = true;
    for (const std::string& warning : trace.warnings)
      if (warning.starts_with(failed)) up = false;
    outcomes.push_back({mirror_label(name), up});
  }
  return outcomes;
}

std::vector<MirrorOutcome> run_mirror_outcomes(const std::vector<std::string>& arguments,
                                               const std::string& directory,
                                               const RunTrace& trace) {
  std::optional<std::string> path = mirror_list_of(arguments, directory);
  if (!path) return {};
  std::string problem;
  std::optional<MirrorList> list = read_mirror_list(*path, problem);
  if (!list) return {};
  std::vector<std::string> names;
  for (const MirrorEntry& entry : list->entries) names.push_back(entry.name);
  return mirror_outcomes(names, trace);
}
