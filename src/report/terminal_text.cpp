#include "report/terminal_text.h"

namespace {

bool is_continuation(unsigned char c) { return (c & 0xc0) == 0x80; }

// The length of the valid UTF-8 sequence at `at` (2 to 4) with its code
// point in `code`, or 0 when the bytes there are no valid sequence (overlong
// forms and surrogates included).
std::size_t utf8_sequence(std::string_view text, std::size_t at, char32_t& code) {
  unsigned char lead = static_cast<unsigned char>(text[at]);
  std::size_t length = 0;
  unsigned char low = 0x80, high = 0xbf;  // range of the second byte
  if (lead >= 0xc2 && lead <= 0xdf) {
    length = 2;
    code = lead & 0x1f;
  } else if (lead >= 0xe0 && lead <= 0xef) {
    length = 3;
    code = lead & 0x0f;
    if (lead == 0xe0) low = 0xa0;
    if (lead == 0xed) high = 0x9f;
  } else if (lead >= 0xf0 && lead <= 0xf4) {
    length = 4;
    code = lead & 0x07;
    if (lead == 0xf0) low = 0x90;
    if (lead == 0xf4) high = 0x8f;
  } else {
    return 0;
  }
  if (at + length > text.size()) return 0;
  unsigned char second = static_cast<unsigned char>(text[at + 1]);
  if (second < low || second > high) return 0;
  for (std::size_t i = 1; i < length; ++i) {
    unsigned char c = static_cast<unsigned char>(text[at + i]);
    if (!is_continuation(c)) return 0;
    code = (code << 6) | (c & 0x3f);
  }
  return length;
}

}  // namespace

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
    if (text[i] == '\r' && i + 1 < text.size() && text[i + 1] == '\n') continue;
    kept += text[i];
  }
  return terminal_safe_text(kept);
}
