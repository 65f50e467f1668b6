/*
 * Turns gathered installation facts into a verdict and renders it as a word, an exit status, a
 * report line or JSON. judge_health looks first for facts that could not be read, and only without
 * those collects the reasons for attention. The renderers take the finished verdict and judge
 * nothing again. Durations are parsed and printed here too, and the reason for a stale
 * installation uses that printed form.
 */
#include "installation/installation_health.h"

#include <algorithm>

#include "base/installation_layout.h"
#include "report/terminal_text.h"

namespace {

constexpr long long kMinute = 60, kHour = 60 * kMinute, kDay = 24 * kHour;
// Ten years of 366 days, so 3660d is still accepted and 3661d is refused.
constexpr long long kLongestDuration = 10 * 366 * kDay;

void add_unreadable(const InstallationFacts& facts, HealthVerdict& verdict) {
  for (const std::string& what : facts.unreadable) verdict.reasons.push_back("cannot read " + what);
}

void add_attention(const InstallationFacts& facts, long long now, long long max_age,
                   HealthVerdict& verdict) {
  const InstallationStatus& status = facts.status;
  const ViewerState& state = facts.state;
  std::vector<std::string>& reasons = verdict.reasons;
  // A held lock means a run is at work, so its step or rollback marker is expected; the other
  // reasons count regardless.
  bool running = status.lock == LockState::held;
  if (!status.installed)
    reasons.push_back("no installed revision (current.rev missing or unusable)");
  if ((status.step || status.step_unreadable) && !running) reasons.push_back("interrupted step");
  if (facts.rollback_interrupted && !running) reasons.push_back("interrupted rollback");
  if (state.outcome == RunVerdict::failed) reasons.push_back("last run failed");
  // From the last index fetched (a look ahead after the run may have found
  // the revision known again), not from the run's outcome.
  if (facts.unknown_revision) reasons.push_back("unknown revision");
  for (const std::string& hold : facts.held_back) reasons.push_back("held back: " + hold);
  // Without any success on record the age cannot be told; the last run's
  // failure or the unknown revision says what is wrong then.
  if (state.last_success && now - *state.last_success > max_age)
    reasons.push_back("no successful run for more than " + duration_text(max_age));
}

}  // namespace

HealthVerdict judge_health(const InstallationFacts& facts, long long now, long long max_age) {
  HealthVerdict verdict;
  // Unreadable facts end the judgement here, since reasons drawn from incomplete records could
  // mislead.
  if (!facts.unreadable.empty()) {
    verdict.health = Health::unknown;
    add_unreadable(facts, verdict);
    return verdict;
  }
  add_attention(facts, now, max_age, verdict);
  if (!verdict.reasons.empty()) verdict.health = Health::attention;
  return verdict;
}

const char* health_word(Health health) {
  switch (health) {
    case Health::ok:
      return "ok";
    case Health::attention:
      return "attention";
    // Unknown leaves the switch, so a value outside the enum also ends up as "unknown".
    case Health::unknown:
      break;
  }
  return "unknown";
}

int health_exit_status(Health health) {
  switch (health) {
    case Health::ok:
      return 0;
    case Health::attention:
      return 1;
    case Health::unknown:
      break;
  }
  return 2;
}

std::string health_report(const HealthVerdict& verdict) {
  if (verdict.health == Health::ok) return "";
  std::string line = std::string("Health: ") + health_word(verdict.health);
  std::string reasons;
  // Each reason is made printable here, for the terminal only; the JSON form passes the reasons on
  // as they are.
  for (const std::string& reason : verdict.reasons)
    reasons += (reasons.empty() ? "" : "; ") + printable_for_terminal(reason);
  if (!reasons.empty()) line += " (" + reasons + ")";
  return line + "\n";
}

std::string facts_json_with_health(const InstallationFacts& facts, const HealthVerdict& verdict) {
  JsonObject json = facts_json_object(facts);
  json.add("health", health_word(verdict.health));
  json.add("reasons", verdict.reasons);
  return json.text();
}

std::optional<long long> parse_duration(const std::string& text) {
  // Without a non-digit the search gives npos, which min turns into the text's length.
  std::size_t digits = std::min(text.find_first_not_of("0123456789"), text.size());
  // At most one character may follow the digits. Twelve digits keep stoll and the multiplication
  // in range: 999999999999 days is about 8.6e16 seconds.
  if (digits == 0 || digits > 12 || text.size() > digits + 1) return std::nullopt;
  long long unit = 1;
  if (digits < text.size()) {
    switch (text[digits]) {
      case 's':
        break;
      case 'm':
        unit = kMinute;
        break;
      case 'h':
        unit = kHour;
        break;
      case 'd':
        unit = kDay;
        break;
      default:
        return std::nullopt;
    }
  }
  long long seconds = std::stoll(text.substr(0, digits)) * unit;
  if (seconds > kLongestDuration) return std::nullopt;
  return seconds;
}

std::string duration_text(long long seconds) {
  // The largest unit that divides evenly wins: 129600 is no whole number of days, so it gives
  // "36h". Zero divides by everything and is kept out, giving "0s".
  if (seconds > 0 && seconds % kDay == 0) return std::to_string(seconds / kDay) + "d";
  if (seconds > 0 && seconds % kHour == 0) return std::to_string(seconds / kHour) + "h";
  if (seconds > 0 && seconds % kMinute == 0) return std::to_string(seconds / kMinute) + "m";
  return std::to_string(seconds) + "s";
}
