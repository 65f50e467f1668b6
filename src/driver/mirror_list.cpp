#include "driver/mirror_list.h"

#include <unistd.h>

#include <cerrno>
#include <cmath>
#include <cstdlib>
#include <cstring>

#include "base/file_io.h"
#include "base/text_words.h"
#include "base/unique_fd.h"
#include "driver/options.h"

namespace {

// Far more than any list of mirrors needs.
constexpr std::size_t kMirrorListLimit = 64 * 1024;
constexpr int kMaxRetries = 10;
constexpr double kMaxRetryDelaySeconds = 3600;

// The lines of `text`, a carriage return before a line feed dropped.
std::vector<std::string> lines_of(const std::string& text) {
  std::vector<std::string> lines = split_lines(text);
  for (std::string& line : lines) {
    if (!line.empty() && line.back() == '\r') line.pop_back();
  }
  return lines;
}

bool is_setting_name(const std::string& word) { return word == "retries" || word == "retry-delay"; }

// A settings line may end in a comment ("retries 2   # 0 to 10"): its words
// from the first that starts with "#" are dropped. A repository line keeps
// every word, since a "#" may belong to a path, a user or a password.
std::vector<std::string> without_trailing_comment(std::vector<std::string> words) {
  if (words.empty() || !is_setting_name(words[0])) return words;
  for (std::size_t at = 1; at < words.size(); ++at) {
    if (words[at].front() == '#') {
      words.resize(at);
      break;
    }
  }
  return words;
}

// A settings line ("retries N", "retry-delay SECONDS"): 1 when taken, 0 when
// the line is no settings line, -1 with `problem` for a bad value.
int take_setting(const std::vector<std::string>& words, RetryPolicy& retry, std::string& problem) {
  if (words.size() != 2 || !is_setting_name(words[0])) return 0;
  char* end = nullptr;
  errno = 0;
  double value = std::strtod(words[1].c_str(), &end);
  bool number = end != words[1].c_str() && *end == '\0' && errno == 0 && std::isfinite(value);
  if (words[0] == "retries") {
    if (!number || value < 0 || value > kMaxRetries ||
        value != static_cast<double>(static_cast<int>(value))) {
      problem = "retries takes a whole number from 0 to 10";
      return -1;
    }
    retry.retries = static_cast<int>(value);
    return 1;
  }
  if (!number || value < 0 || value > kMaxRetryDelaySeconds) {
    problem = "retry-delay takes a number of seconds from 0 to 3600";
    return -1;
  }
  // Rounded by hand: the updater does not load the maths library for this.
  retry.first_delay = std::chrono::milliseconds(static_cast<long long>(value * 1000 + 0.5));
  return 1;
}

// How a warning names the repository: its words without the login.
std::string mirror_name(const std::vector<std::string>& words, bool with_login) {
  std::size_t shown = words.size() - (with_login ? 2 : 0);
  std::string name;
  for (std::size_t i = 0; i < shown; ++i) name += (i == 0 ? "" : " ") + words[i];
  return name;
}

bool repository_keyword(const std::string& word) {
  for (const char* keyword :
       {"ftp", "ftp-wwwproxy", "ftp-socks", "http", "https", "file", "mirrors"})
    if (word == keyword) return true;
  return false;
}

// Why a line is no repository. Its first word is quoted only when it is a
// kind of repository or a setting's name and the line does not follow a
// login: any other line
// may be a password (a typo in the "-" of the line before, a blank password
// line), and a password never reaches a message.
std::string not_a_repository(const std::vector<std::string>& words, bool after_login) {
  if (after_login || !(repository_keyword(words[0]) || is_setting_name(words[0])))
    return "not a repository (its words are not shown: they may be a password)";
  return "not a repository (\"" + words[0] + "\" with " + std::to_string(words.size() - 1) +
         " words)";
}

}  // namespace

std::optional<MirrorList> parse_mirror_list(const std::string& text, std::string& problem) {
  MirrorList list;
  // Whether the last repository carried a login: a line after it that is
  // no repository may well be a password that went astray.
  bool after_login = false;
  std::vector<std::string> lines = lines_of(text);
  for (std::size_t at = 0; at < lines.size(); ++at) {
    const std::string where = "line " + std::to_string(at + 1) + ": ";
    std::vector<std::string> words = split_words(lines[at]);
    if (words.empty() || words[0].front() == '#') continue;
    int setting = take_setting(without_trailing_comment(words), list.retry, problem);
    if (setting == -1) problem = where + problem;
    if (setting == -1) return std::nullopt;
    if (setting == 1) continue;

    MirrorEntry entry;
    bool password_missing = false;
    std::vector<char*> argv;
    for (std::string& word : words) argv.push_back(word.data());
    std::vector<std::string> shown = words;  // before a password word is blanked
    bool known = words[0] != "mirrors" && read_repository_form(static_cast<int>(argv.size()),
                                                               argv.data(), entry.settings, [&] {
                                                                 if (at + 1 >= lines.size()) {
                                                                   password_missing = true;
                                                                   return std::string();
                                                                 }
                                                                 return lines[++at];
                                                               });
    if (!known) {
      problem = where + not_a_repository(shown, after_login);
      return std::nullopt;
    }
    if (password_missing) {
      problem = where + "the password line after \"-\" is missing";
      return std::nullopt;
    }
    after_login = entry.settings.ftp_password.has_value();
    entry.name = mirror_name(shown, after_login);
    fill_default_user(entry.settings);
    list.entries.push_back(std::move(entry));
  }
  if (list.entries.empty()) {
    problem = "it lists no repository";
    return std::nullopt;
  }
  return list;
}

std::optional<MirrorList> read_mirror_list(const std::string& path, std::string& problem) {
  UniqueFd file(open_private_file(path, "mirror list", problem));
  if (!file) return std::nullopt;
  std::string text;
  char buffer[4096];
  for (;;) {
    ssize_t got = ::read(file.get(), buffer, sizeof buffer);
    if (got == 0) break;
    if (got < 0 || text.size() + static_cast<std::size_t>(got) > kMirrorListLimit) {
      problem = "cannot read the mirror list " + path +
                (got < 0 ? std::string(": ") + std::strerror(errno) : ": too large");
      return std::nullopt;
    }
    text.append(buffer, static_cast<std::size_t>(got));
  }
  std::optional<MirrorList> list = parse_mirror_list(text, problem);
  if (!list) problem = "mirror list " + path + ": " + problem;
  return list;
}
