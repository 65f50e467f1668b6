/*
 * Splits text in one forward pass, copying each piece out so that the results outlive the input.
 */
#include "base/text_words.h"

namespace {

bool is_white(char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r';
}

}  // namespace

std::vector<std::string> split_words(std::string_view text) {
  std::vector<std::string> words;
  std::size_t at = 0;
  while (at < text.size()) {
    while (at < text.size() && is_white(text[at])) ++at;
    std::size_t start = at;
    while (at < text.size() && !is_white(text[at])) ++at;
    // Trailing white space leaves an empty run at the end, which is no word.
    if (at > start) words.emplace_back(text.substr(start, at - start));
  }
  return words;
}

std::vector<std::string> split_lines(std::string_view text) {
  std::vector<std::string> lines;
  while (!text.empty()) {
    std::size_t end = text.find('\n');
    lines.emplace_back(text.substr(0, end));
    if (end == std::string_view::npos) break;
    // Skips the "\n" too, so "a\n" leaves nothing and yields one line.
    text.remove_prefix(end + 1);
  }
  return lines;
}
