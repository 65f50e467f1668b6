/*
 * Builds JSON text by appending to strings. Each add method turns its value into JSON and passes
 * it to add_raw, the one place where members are joined and keys are escaped. json_string does the
 * escaping for keys and string values alike: ASCII bytes go through ascii_escape, and longer
 * sequences are copied whole or replaced.
 */
#include "installation/json_writer.h"

#include <cstdio>

#include "base/utf8.h"

namespace {

// The JSON escape of an ASCII byte, or nullopt when it stands as it is.
std::optional<std::string> ascii_escape(unsigned char byte) {
  switch (byte) {
    case '"':
      return "\\\"";
    case '\\':
      return "\\\\";
    case '\n':
      return "\\n";
    case '\r':
      return "\\r";
    case '\t':
      return "\\t";
    default:
      if (byte >= 0x20 && byte != 0x7f) return std::nullopt;
      char escaped[8];
      std::snprintf(escaped, sizeof escaped, "\\u%04x", byte);
      return escaped;
  }
}

}  // namespace

std::string json_string(std::string_view text) {
  std::string json = "\"";
  for (std::size_t at = 0; at < text.size();) {
    unsigned char byte = static_cast<unsigned char>(text[at]);
    if (byte < 0x80) {
      std::optional<std::string> escaped = ascii_escape(byte);
      json += escaped ? *escaped : std::string(1, static_cast<char>(byte));
      ++at;
      continue;
    }
    char32_t code = 0;
    std::size_t length = utf8_sequence(text, at, code);
    if (length == 0) {
      json += "\\ufffd";
      // Moves on by one byte only, so the next byte is judged afresh and a valid character right
      // after a bad byte is kept.
      ++at;
    } else {
      json.append(text.substr(at, length));
      at += length;
    }
  }
  return json + "\"";
}

void JsonObject::add_raw(std::string_view key, const std::string& json) {
  if (!members_.empty()) members_ += ",";
  members_ += json_string(key) + ":" + json;
}

void JsonObject::add(std::string_view key, const std::optional<std::string>& value) {
  add_raw(key, value ? json_string(*value) : "null");
}

void JsonObject::add(std::string_view key, std::optional<long long> value) {
  add_raw(key, value ? std::to_string(*value) : "null");
}

// A bare string literal would convert to bool before std::optional, which is why the class also
// has an overload for const char*.
void JsonObject::add(std::string_view key, bool value) { add_raw(key, value ? "true" : "false"); }

void JsonObject::add(std::string_view key, const std::vector<std::string>& values) {
  std::string list = "[";
  for (const std::string& value : values) {
    // The opening bracket is already in `list`, so a size above 1 means an element came before.
    if (list.size() > 1) list += ",";
    list += json_string(value);
  }
  add_raw(key, list + "]");
}

// The text goes in without quotes and unchecked; the caller must pass a valid JSON number or the
// whole object becomes invalid.
void JsonObject::add_number(std::string_view key, const std::optional<std::string>& number_text) {
  add_raw(key, number_text.value_or("null"));
}
