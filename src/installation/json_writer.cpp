#include "installation/json_writer.h"

#include <cstdio>

std::string json_string(std::string_view text) {
  std::string json = "\"";
  for (char c : text) {
    unsigned char byte = static_cast<unsigned char>(c);
    switch (c) {
      case '"':
        json += "\\\"";
        break;
      case '\\':
        json += "\\\\";
        break;
      case '\n':
        json += "\\n";
        break;
      case '\r':
        json += "\\r";
        break;
      case '\t':
        json += "\\t";
        break;
      default:
        if (byte < 0x20 || byte == 0x7f) {
          char escaped[8];
          std::snprintf(escaped, sizeof escaped, "\\u%04x", byte);
          json += escaped;
        } else {
          json += c;
        }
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

void JsonObject::add(std::string_view key, bool value) { add_raw(key, value ? "true" : "false"); }

void JsonObject::add(std::string_view key, const std::vector<std::string>& values) {
  std::string list = "[";
  for (const std::string& value : values) {
    if (list.size() > 1) list += ",";
    list += json_string(value);
  }
  add_raw(key, list + "]");
}

void JsonObject::add_number(std::string_view key, const std::optional<std::string>& number_text) {
  add_raw(key, number_text.value_or("null"));
}
