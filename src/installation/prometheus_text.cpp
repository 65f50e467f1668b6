/*
 * Produces gauge families as text, to be joined by the caller. A single sample goes through
 * prometheus_gauge_text, which prometheus_gauge calls after turning its integer into text; several
 * samples go through prometheus_gauge_family. Both paths share family_head and sample_line, so the
 * escaping and layout are the same.
 */
#include "installation/prometheus_text.h"

#include "base/utf8.h"

namespace {

// Backslash and line end escaped, and the double quote when `quote`; the
// format is UTF-8, so a byte of no valid sequence becomes U+FFFD first.
std::string escaped(std::string_view text, bool quote) {
  std::string out;
  // Going byte by byte is enough: backslash, line end and quote are ASCII, and no byte of a longer
  // UTF-8 sequence has such a value.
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

// "name{labels} value" and a line end; no braces without labels.
std::string sample_line(const std::string& family,
                        const std::vector<std::pair<std::string, std::string>>& labels,
                        const std::string& value) {
  std::string text = family;
  if (!labels.empty()) {
    text += "{";
    for (std::size_t i = 0; i < labels.size(); ++i) {
      if (i > 0) text += ",";
      // Only the value is escaped. The label name is written as given, so it must already be a
      // valid Prometheus name.
      text += labels[i].first + "=\"" + prometheus_label_value(labels[i].second) + "\"";
    }
    text += "}";
  }
  return text + " " + value + "\n";
}

std::string family_head(const std::string& family, std::string_view help) {
  return "# HELP " + family + " " + prometheus_help_text(help) + "\n# TYPE " + family + " gauge\n";
}

}  // namespace

std::string prometheus_label_value(std::string_view value) { return escaped(value, true); }

std::string prometheus_help_text(std::string_view text) { return escaped(text, false); }

std::string prometheus_gauge(std::string_view name, std::string_view help,
                             std::optional<long long> value,
                             const std::vector<std::pair<std::string, std::string>>& labels) {
  // Tests whether there is a value, not whether it is zero: 0 still yields a full family, while an
  // unknown value yields no "# HELP" or "# TYPE" line either.
  if (!value) return "";
  return prometheus_gauge_text(name, help, std::to_string(*value), labels);
}

std::string prometheus_gauge_text(std::string_view name, std::string_view help,
                                  const std::optional<std::string>& value,
                                  const std::vector<std::pair<std::string, std::string>>& labels) {
  if (!value) return "";
  const std::string family(name);
  return family_head(family, help) + sample_line(family, labels, *value);
}

std::string prometheus_gauge_family(std::string_view name, std::string_view help,
                                    const std::vector<PrometheusSample>& samples) {
  // Without this check a family with no samples would still get its two head lines.
  if (samples.empty()) return "";
  const std::string family(name);
  // The head is written once, ahead of the loop, because the format allows one "# HELP" and one "#
  // TYPE" line per metric name; calling prometheus_gauge for each sample would repeat them.
  std::string text = family_head(family, help);
  for (const PrometheusSample& sample : samples)
    text += sample_line(family, sample.labels, std::to_string(sample.value));
  return text;
}
