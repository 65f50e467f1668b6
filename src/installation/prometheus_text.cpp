#include "installation/prometheus_text.h"

#include "base/utf8.h"

namespace {

// Backslash and line end escaped, and the double quote when `quote`; the
// format is UTF-8, so a byte of no valid sequence becomes U+FFFD first.
std::string escaped(std::string_view text, bool quote) {
  std::string out;
  for (char c : valid_utf8(text)) {
    if (c == '\\') {
      out += "\\\\";
    } else if (c == '\n') {
      out += "\\n";
    } else if (c == '"' && quote) {
      out += "\\\"";
    } else {
      out += c;
    }
  }
  return out;
}

}  // namespace

std::string prometheus_label_value(std::string_view value) { return escaped(value, true); }

std::string prometheus_help_text(std::string_view text) { return escaped(text, false); }

std::string prometheus_gauge(std::string_view name, std::string_view help,
                             std::optional<long long> value,
                             const std::vector<std::pair<std::string, std::string>>& labels) {
  if (!value) return "";
  return prometheus_gauge_text(name, help, std::to_string(*value), labels);
}

std::string prometheus_gauge_text(std::string_view name, std::string_view help,
                                  const std::optional<std::string>& value,
                                  const std::vector<std::pair<std::string, std::string>>& labels) {
  if (!value) return "";
  const std::string family(name);
  std::string text = "# HELP " + family + " " + prometheus_help_text(help) + "\n";
  text += "# TYPE " + family + " gauge\n" + family;
  if (!labels.empty()) {
    text += "{";
    for (std::size_t i = 0; i < labels.size(); ++i) {
      if (i > 0) text += ",";
      text += labels[i].first + "=\"" + prometheus_label_value(labels[i].second) + "\"";
    }
    text += "}";
  }
  return text + " " + *value + "\n";
}
