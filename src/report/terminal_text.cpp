/*
 * Replaces what could steer a terminal with "?" and copies the rest, walking by whole UTF-8
 * sequence where one is found and by single byte where not.
 */
#include "report/terminal_text.h"

#include "base/utf8.h"

std::string terminal_safe_text(std::string_view text) {
  std::string shown;
  shown.reserve(text.size());
  for (std::size_t i = 0; i < text.size();) {
    unsigned char c = static_cast<unsigned char>(text[i]);
    if (c < 0x80) {
      bool control = (c < 0x20 && c != '\t' && c != '\n') || c == 0x7f;
      shown += control ? '?' : static_cast<char>(c);
      ++i;
      continue;
    }
    char32_t code = 0;
    std::size_t length = utf8_sequence(text, i, code);
    if (length == 0) {
      // No sequence starts here, so the byte is judged alone: 0x85 becomes "?", 0xe9 stays.
      shown += c <= 0x9f ? '?' : static_cast<char>(c);
      ++i;
    } else {
      if (code <= 0x9f) {
        shown += '?';
      } else {
        shown.append(text.substr(i, length));
      }
      i += length;
    }
  }
  return shown;
}

std::string printable_for_terminal(const std::string& text) {
  std::string kept;
  kept.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    // Only the return directly before the line feed goes: "a\r\r\n" ends as "a?\n".
    if (text[i] == '\r' && i + 1 < text.size() && text[i + 1] == '\n') continue;
    kept += text[i];
  }
  return terminal_safe_text(kept);
}
