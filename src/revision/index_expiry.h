// The freshness line of a signed update index: a comment line whose first
// field is "#expires" and whose second field is a UTC time written
// YYYY-MM-DDTHH:MM:SSZ. Older updaters skip it as a comment; an updater
// that verifies signatures refuses an index whose time has passed.
#pragma once

#include <ctime>
#include <optional>
#include <string>
#include <string_view>

inline constexpr std::string_view kExpiresTag = "#expires";

// The time that text written YYYY-MM-DDTHH:MM:SSZ names, or nullopt for
// anything else (other lengths, missing "T" or "Z", impossible dates).
std::optional<std::time_t> parse_utc_time(std::string_view text);

// `time` written YYYY-MM-DDTHH:MM:SSZ.
std::string format_utc_time(std::time_t time);

// Looks for the freshness line in an index's text. 1: found, its time in
// `expires`; 0: the index has none; -1: a line tagged "#expires" is not
// "#expires TIME" with a valid time, or there is more than one.
int find_index_expiry(std::string_view index_text, std::time_t& expires);
