// The Prometheus text exposition format (version 0.0.4), as the node
// exporter's textfile collector reads it: one family per metric, each with
// its "# HELP" and "# TYPE" lines, then its samples. Label values escape
// backslash, double quote and line end; help texts backslash and line end.
// The format is UTF-8 (a file with any other byte is refused whole by the
// collector, every series of it dropped): a byte of a revision that belongs
// to no valid UTF-8 sequence is written as U+FFFD.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

// `value` escaped for use between the quotes of a label value.
std::string prometheus_label_value(std::string_view value);

// `text` escaped for a "# HELP" line.
std::string prometheus_help_text(std::string_view text);

// A gauge family with one sample: "# HELP", "# TYPE name gauge" and
// "name{labels} value" lines. `labels` are (name, value) pairs, the values
// escaped here. Nothing when `value` is nothing: an unknown fact is left
// out rather than given a made-up value.
std::string prometheus_gauge(std::string_view name, std::string_view help,
                             std::optional<long long> value,
                             const std::vector<std::pair<std::string, std::string>>& labels = {});

// One sample of a family: its labels (values escaped when written) and value.
struct PrometheusSample {
  std::vector<std::pair<std::string, std::string>> labels;
  long long value = 0;
};

// A gauge family with several samples, one line each in the order given
// (series told apart by their labels); nothing when there are none.
std::string prometheus_gauge_family(std::string_view name, std::string_view help,
                                    const std::vector<PrometheusSample>& samples);

// The same with a value already written as a Prometheus number ("60.37").
std::string prometheus_gauge_text(
    std::string_view name, std::string_view help, const std::optional<std::string>& value,
    const std::vector<std::pair<std::string, std::string>>& labels = {});
