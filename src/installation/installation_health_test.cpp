/*
 * Tests the health verdict and the duration texts with tables of cases. Each verdict case starts
 * from fresh healthy facts, changes what it names and compares both the health and the exact
 * reasons. Time is a fixed number passed to judge_health, so the results do not depend on the
 * clock.
 */
#include "installation/installation_health.h"

#include <gtest/gtest.h>

namespace {

constexpr long long kNow = 2000000000;

// The baseline must yield ok with no reasons, otherwise every case would carry an extra reason.
// Its last success lies 60 seconds back, well within the default age.
InstallationFacts healthy_facts() {
  InstallationFacts facts;
  facts.status.installed = "1.2";
  facts.state.last_run = kNow - 60;
  facts.state.last_success = kNow - 60;
  facts.state.outcome = RunVerdict::success;
  return facts;
}

TEST(InstallationHealth, VerdictPerState) {
  struct Case {
    const char* name;
    // A plain function pointer suffices because the lambdas capture nothing; kNow is a constant
    // and needs no capture.
    void (*change)(InstallationFacts&);
    Health health;
    std::vector<std::string> reasons;
  };
  const Case cases[] = {
      {"healthy", [](InstallationFacts&) {}, Health::ok, {}},
      {"never ran", [](InstallationFacts& f) { f.state = ViewerState(); }, Health::ok, {}},
      {"failed",
       [](InstallationFacts& f) { f.state.outcome = RunVerdict::failed; },
       Health::attention,
       {"last run failed"}},
      {"never succeeded",
       [](InstallationFacts& f) {
         // With the last success removed no age can be computed, so the failed run is the only
         // reason expected.
         f.state.last_success.reset();
         f.state.outcome = RunVerdict::failed;
       },
       Health::attention,
       {"last run failed"}},
      {"stale",
       [](InstallationFacts& f) { f.state.last_success = kNow - kDefaultMaxAgeSeconds - 1; },
       Health::attention,
       {"no successful run for more than 2d"}},
      {"just within",
       [](InstallationFacts& f) { f.state.last_success = kNow - kDefaultMaxAgeSeconds; },
       Health::ok,
       {}},
      {"held",
       [](InstallationFacts& f) { f.held_back = {"check failed"}; },
       Health::attention,
       {"held back: check failed"}},
      {"interrupted rollback",
       [](InstallationFacts& f) { f.rollback_interrupted = true; },
       Health::attention,
       {"interrupted rollback"}},
      {"rollback while running",
       [](InstallationFacts& f) {
         f.rollback_interrupted = true;
         // The same marker as in the case before, but the held lock makes it part of a run in
         // progress.
         f.status.lock = LockState::held;
       },
       Health::ok,
       {}},
      {"unreadable wins",
       [](InstallationFacts& f) {
         f.unreadable = {"current.rev"};
         // The failed run would be a reason for attention, yet only the unreadable record may be
         // reported.
         f.state.outcome = RunVerdict::failed;
       },
       Health::unknown,
       {"cannot read current.rev"}},
  };
  for (const Case& c : cases) {
    InstallationFacts facts = healthy_facts();
    c.change(facts);
    HealthVerdict verdict = judge_health(facts, kNow);
    EXPECT_EQ(verdict.health, c.health) << c.name;
    EXPECT_EQ(verdict.reasons, c.reasons) << c.name;
  }
  EXPECT_EQ(health_exit_status(Health::ok), 0);
  EXPECT_EQ(health_exit_status(Health::attention), 1);
  EXPECT_EQ(health_exit_status(Health::unknown), 2);
}

// The refused texts cover a missing number, an unknown unit, a sign, a fraction, a second unit
// letter and a value beyond the upper limit.
TEST(InstallationHealth, Durations) {
  const std::pair<const char*, std::optional<long long>> cases[] = {
      {"90", 90},
      {"90s", 90},
      {"15m", 900},
      {"36h", 129600},
      {"2d", 172800},
      {"", std::nullopt},
      {"d", std::nullopt},
      {"2x", std::nullopt},
      {"-1", std::nullopt},
      {"1.5h", std::nullopt},
      {"2dd", std::nullopt},
      {"999999999999d", std::nullopt},
  };
  for (const auto& [text, seconds] : cases) EXPECT_EQ(parse_duration(text), seconds) << text;
  EXPECT_EQ(duration_text(172800), "2d");
  EXPECT_EQ(duration_text(129600), "36h");
  // 61 seconds is no whole minute, so the text stays in seconds instead of being rounded.
  EXPECT_EQ(duration_text(61), "61s");
}

}  // namespace
