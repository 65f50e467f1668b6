// The verdict a monitoring check acts on: whether the installation is
// healthy, needs attention, or cannot be judged, with the reasons, from the
// facts alone (installation_facts.h). --status exits with it and prints it,
// --status --json and --pending --json carry it as "health" and "reasons",
// so that a script, an NRPE check and a person all see one answer.
//
// Attention: no usable installed revision, a step or a rollback that was
// cut off, a last run that failed or stands on a revision the index does
// not know (as the last fetched index tells), steps held back
// (InstallationFacts::held_back), or no successful run for longer than the
// allowed age (without a success on record there is no age to tell: a host
// that never ran is left to the fleet's "never ran" alert).
// Unknown: the viewer's record or the installed revision cannot be read.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "installation/installation_facts.h"

enum class Health { ok, attention, unknown };

struct HealthVerdict {
  Health health = Health::ok;
  std::vector<std::string> reasons;  // one short phrase each; empty when ok
};

// How long a host may go without a successful run before it needs
// attention, unless --max-age says otherwise: two nights of a daily timer.
inline constexpr long long kDefaultMaxAgeSeconds = 2 * 24 * 60 * 60;

// The verdict on `facts` at `now` (Unix seconds), allowing `max_age`
// seconds since the last successful run.
HealthVerdict judge_health(const InstallationFacts& facts, long long now,
                           long long max_age = kDefaultMaxAgeSeconds);

// "ok", "attention" or "unknown".
const char* health_word(Health health);

// The exit status of --status: 0 ok, 1 attention, 2 unknown.
int health_exit_status(Health health);

// The "Health:" line of --status, naming the reasons; nothing for a healthy
// host, whose report says all there is.
std::string health_report(const HealthVerdict& verdict);

// The facts as one JSON object with "health" and "reasons" added.
std::string facts_json_with_health(const InstallationFacts& facts, const HealthVerdict& verdict);

// A duration as --max-age takes it: a whole number followed by s, m, h or d
// (seconds without a unit). Nothing for anything else, or above ten years.
std::optional<long long> parse_duration(const std::string& text);

// A number of seconds as the shortest exact duration text ("2d", "36h").
std::string duration_text(long long seconds);
