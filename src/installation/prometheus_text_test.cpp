/*
 * Pins the exact text of the Prometheus output: first how a single string is escaped, then one
 * gauge family made from an optional value and its labels, then a family of several series. The
 * expected family texts hold the whole output, so the order of the lines and the final newline
 * count too.
 */
#include "installation/prometheus_text.h"

#include <gtest/gtest.h>

namespace {

TEST(PrometheusText, EscapesLabelValuesAndHelp) {
  struct Case {
    std::string text;
    std::string label;
    std::string help;
  };
  // A label value stands between double quotes, so a quote in it needs a backslash; help text runs
  // to the end of its line and keeps the quote bare.
  const Case cases[] = {
      {"1.3", "1.3", "1.3"},
      {"a\"b", "a\\\"b", "a\"b"},
      {"a\\b", "a\\\\b", "a\\\\b"},
      {"a\nb", "a\\nb", "a\\nb"},
      {"\\\"\n", "\\\\\\\"\\n", "\\\\\"\\n"},
      // Bytes of no valid UTF-8 sequence: the format is UTF-8.
      {"\xff", "\xef\xbf\xbd", "\xef\xbf\xbd"},
      {"caf\xc3\xa9\xc3", "caf\xc3\xa9\xef\xbf\xbd", "caf\xc3\xa9\xef\xbf\xbd"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(prometheus_label_value(c.text), c.label) << c.text;
    EXPECT_EQ(prometheus_help_text(c.text), c.help) << c.text;
  }
}

TEST(PrometheusText, WritesOneGaugeFamily) {
  struct Case {
    std::optional<long long> value;
    std::vector<std::pair<std::string, std::string>> labels;
    std::string text;
  };
  // A value of 0 is written like any other; nullopt drops the HELP and TYPE lines as well.
  const Case cases[] = {
      {0, {}, "# HELP m_x Help\\\\text.\n# TYPE m_x gauge\nm_x 0\n"},
      {1797224585, {}, "# HELP m_x Help\\\\text.\n# TYPE m_x gauge\nm_x 1797224585\n"},
      {1,
       {{"revision", "1.\"3\""}},
       "# HELP m_x Help\\\\text.\n# TYPE m_x gauge\nm_x{revision=\"1.\\\"3\\\"\"} 1\n"},
      {1,
       {{"a", "x"}, {"b", "y\n"}},
       "# HELP m_x Help\\\\text.\n# TYPE m_x gauge\nm_x{a=\"x\",b=\"y\\n\"} 1\n"},
      {std::nullopt, {}, ""},  // an unknown fact is left out
  };
  for (const Case& c : cases) {
    EXPECT_EQ(prometheus_gauge("m_x", "Help\\text.", c.value, c.labels), c.text) << c.text;
  }
}

TEST(PrometheusText, WritesAFamilyOfSeveralSeries) {
  // A family without series has no header either.
  EXPECT_EQ(prometheus_gauge_family("m_up", "Up.", {}), "");
  EXPECT_EQ(prometheus_gauge_family(
                "m_up", "Up.",
                {{{{"mirror", "http a pub"}}, 1}, {{{"mirror", "ftp \"b\"\\c"}}, 0}, {{}, 7}}),
            "# HELP m_up Up.\n# TYPE m_up gauge\nm_up{mirror=\"http a pub\"} 1\n"
            "m_up{mirror=\"ftp \\\"b\\\"\\\\c\"} 0\nm_up 7\n");
}

}  // namespace
