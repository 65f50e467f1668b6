#include "revision/index_expiry.h"

#include <cstdio>

namespace {

constexpr std::string_view kSeparators = " \t\r";

// The number of `count` digits at `text`, or -1 when one is not a digit.
int digits(std::string_view text, std::size_t at, std::size_t count) {
  int value = 0;
  for (std::size_t i = at; i < at + count; ++i) {
    if (text[i] < '0' || text[i] > '9') return -1;
    value = value * 10 + (text[i] - '0');
  }
  return value;
}

// The first field of `line` and the text after it, split like the index
// lines are.
std::string_view next_field(std::string_view& line) {
  std::size_t start = line.find_first_not_of(kSeparators);
  if (start == std::string_view::npos) {
    line = {};
    return {};
  }
  line.remove_prefix(start);
  std::size_t end = line.find_first_of(kSeparators);
  std::string_view field = line.substr(0, end);
  line.remove_prefix(end == std::string_view::npos ? line.size() : end);
  return field;
}

}  // namespace

std::optional<std::time_t> parse_utc_time(std::string_view text) {
  constexpr std::string_view kPattern = "0000-00-00T00:00:00Z";
  if (text.size() != kPattern.size()) return std::nullopt;
  for (std::size_t i = 0; i < kPattern.size(); ++i) {
    if (kPattern[i] != '0' && text[i] != kPattern[i]) return std::nullopt;
  }
  std::tm fields{};
  int year = digits(text, 0, 4), month = digits(text, 5, 2), day = digits(text, 8, 2);
  int hour = digits(text, 11, 2), minute = digits(text, 14, 2), second = digits(text, 17, 2);
  if (year < 0 || month < 0 || day < 0 || hour < 0 || minute < 0 || second < 0) {
    return std::nullopt;
  }
  fields.tm_year = year - 1900;
  fields.tm_mon = month - 1;
  fields.tm_mday = day;
  fields.tm_hour = hour;
  fields.tm_min = minute;
  fields.tm_sec = second;
  std::tm wanted = fields;
  std::time_t time = ::timegm(&fields);
  // timegm carries impossible values over (February 30th becomes March 2nd):
  // a time that does not come back the same was not a real one.
  if (fields.tm_year != wanted.tm_year || fields.tm_mon != wanted.tm_mon ||
      fields.tm_mday != wanted.tm_mday || fields.tm_hour != wanted.tm_hour ||
      fields.tm_min != wanted.tm_min || fields.tm_sec != wanted.tm_sec) {
    return std::nullopt;
  }
  return time;
}

std::string format_utc_time(std::time_t time) {
  std::tm fields{};
  // A time whose year does not fit the calendar's fields is shown as the
  // number it is.
  if (::gmtime_r(&time, &fields) == nullptr) return "@" + std::to_string(time);
  char text[80];
  std::snprintf(text, sizeof text, "%04lld-%02d-%02dT%02d:%02d:%02dZ",
                static_cast<long long>(fields.tm_year) + 1900, fields.tm_mon + 1, fields.tm_mday,
                fields.tm_hour, fields.tm_min, fields.tm_sec);
  return text;
}

int find_index_expiry(std::string_view index_text, std::time_t& expires) {
  int found = 0;
  while (!index_text.empty()) {
    std::size_t end = index_text.find('\n');
    std::string_view line = index_text.substr(0, end);
    index_text.remove_prefix(end == std::string_view::npos ? index_text.size() : end + 1);

    if (next_field(line) != kExpiresTag) continue;
    std::optional<std::time_t> time = parse_utc_time(next_field(line));
    if (!time || !next_field(line).empty() || found) return -1;
    expires = *time;
    found = 1;
  }
  return found;
}
