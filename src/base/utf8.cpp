/*
 * Decodes one multi-byte sequence at a time from raw bytes; cutting and replacing both walk a text
 * with that decoder. A length of 0 tells them that no such sequence starts here, and they then
 * move on by one byte, so both loops end on any input.
 */
#include "base/utf8.h"

namespace {

bool is_continuation(unsigned char c) { return (c & 0xc0) == 0x80; }

}  // namespace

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
    // A narrower second byte shuts out overlong forms: E0 9F BF would decode to U+07FF, which two
    // bytes can hold.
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
  // Checked before the second byte is indexed. `code` already holds the lead's bits, so it means
  // nothing when 0 is returned.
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

std::size_t utf8_cut(std::string_view text, std::size_t limit) {
  if (text.size() <= limit) return text.size();
  std::size_t at = 0;
  while (at < limit) {
    char32_t code = 0;
    std::size_t length = utf8_sequence(text, at, code);
    // ASCII bytes land here too, since the decoder reports 0 for them.
    if (length == 0) length = 1;
    if (at + length > limit) break;
    at += length;
  }
  return at;
}

std::string valid_utf8(std::string_view text) {
  std::string valid;
  valid.reserve(text.size());
  for (std::size_t at = 0; at < text.size();) {
    unsigned char byte = static_cast<unsigned char>(text[at]);
    if (byte < 0x80) {
      valid += static_cast<char>(byte);
      ++at;
      continue;
    }
    char32_t code = 0;
    std::size_t length = utf8_sequence(text, at, code);
    if (length == 0) {
      valid += kReplacementCharacter;
      ++at;
    } else {
      valid.append(text.substr(at, length));
      at += length;
    }
  }
  return valid;
}
