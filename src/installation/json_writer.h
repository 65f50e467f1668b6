// A small writer of JSON text for the viewer's machine-readable output
// (--status --json, --pending --json): string escaping as RFC 8259 asks
// (quote, backslash and every control character escaped, valid UTF-8 kept
// as it is), and one flat object built member by member. A revision, path
// or cause may hold any byte: each byte that belongs to no valid UTF-8
// sequence is written as \ufffd (the replacement character), so the text
// is always valid JSON; such a value shows where its bytes were, not what
// they were.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

// `text` as a JSON string, quotes included.
std::string json_string(std::string_view text);

// One JSON object, its members in the order added; a member whose value is
// nothing is written as null.
class JsonObject {
 public:
  void add(std::string_view key, const std::optional<std::string>& value);
  void add(std::string_view key, const char* value) { add(key, std::optional<std::string>(value)); }
  void add(std::string_view key, std::optional<long long> value);
  void add(std::string_view key, bool value);
  void add(std::string_view key, const std::vector<std::string>& values);
  // A number with a fraction, already written in JSON's number syntax
  // ("60.37"), or null.
  void add_number(std::string_view key, const std::optional<std::string>& number_text);

  // The object on one line, with a line end.
  std::string text() const { return "{" + members_ + "}\n"; }

 private:
  void add_raw(std::string_view key, const std::string& json);

  std::string members_;
};
