// UTF-8 in bytes the program did not choose: revision names, paths and
// failure causes may hold any byte. Here a valid sequence is recognised
// (overlong forms and surrogates are not valid), a text is cut without
// splitting a character, and invalid bytes are replaced for the formats that
// must be valid UTF-8 (JSON, the Prometheus text format).
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

// The length of the valid multi-byte UTF-8 sequence at `at` (2 to 4) with
// its code point in `code`, or 0 when the bytes there are no valid
// multi-byte sequence (an ASCII byte included).
std::size_t utf8_sequence(std::string_view text, std::size_t at, char32_t& code);

// The length of the longest start of `text` of at most `limit` bytes that
// does not end inside a valid multi-byte sequence (a byte of no valid
// sequence counts as one character of its own). Text of ASCII only is cut
// at `limit` exactly.
std::size_t utf8_cut(std::string_view text, std::size_t limit);

// The replacement character U+FFFD, as UTF-8.
inline constexpr std::string_view kReplacementCharacter = "\xEF\xBF\xBD";

// `text` with each byte that belongs to no valid UTF-8 sequence replaced by
// U+FFFD; valid text is returned unchanged.
std::string valid_utf8(std::string_view text);
