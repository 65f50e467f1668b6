#include "update/mirror_failover.h"

#include <optional>
#include <vector>

#include "report/report.h"
#include "source/mirror_source.h"

bool has_mirrors(const RepositorySource& source) {
  return dynamic_cast<const MirrorSource*>(&source) != nullptr;
}

int try_each_mirror(RepositorySource& source, const std::function<int()>& attempt) {
  auto* mirrors = dynamic_cast<MirrorSource*>(&source);
  if (mirrors == nullptr) return attempt();
  for (int turn = 0; turn < mirrors->count(); ++turn) {
    const int mirror = mirrors->at_turn(turn);
    HeldReports held;
    mirrors->use(mirror);
    int result = attempt();
    mirrors->use(-1);
    if (result == 0) {
      mirrors->prefer(mirror);
      return 0;
    }
    held.stop_holding();
    report(MSG_WARNING, "Mirror %s failed: %s", mirrors->name(mirror).c_str(),
           held.first_error().c_str());
    // The last mirror's failure is the run's: its own messages close it.
    if (turn + 1 == mirrors->count()) {
      held.release();
    } else {
      held.drop();
    }
  }
  return -1;
}

namespace {

// Runs `attempt` pinned to `mirror`; a failure is named in a warning and
// its reports kept for release (`last`) or dropped.
int attempt_on(MirrorSource& mirrors, int mirror, const std::function<int()>& attempt, bool last) {
  HeldReports held;
  mirrors.use(mirror);
  int result = attempt();
  mirrors.use(-1);
  if (result == 0) return 0;
  held.stop_holding();
  report(MSG_WARNING, "Mirror %s failed: %s", mirrors.name(mirror).c_str(),
         held.first_error().c_str());
  if (last) {
    held.release();
  } else {
    held.drop();
  }
  return -1;
}

}  // namespace

int try_mirrors_for_furthest(RepositorySource& source, const std::function<int()>& attempt,
                             const std::function<MirrorReach()>& reach) {
  auto* mirrors = dynamic_cast<MirrorSource*>(&source);
  if (mirrors == nullptr) return attempt();
  std::vector<std::optional<MirrorReach>> reached(static_cast<std::size_t>(mirrors->count()));
  int best = -1;
  int last_success = -1;
  for (int mirror = 0; mirror < mirrors->count(); ++mirror) {
    const bool last = mirror + 1 == mirrors->count() && best == -1;
    if (attempt_on(*mirrors, mirror, attempt, last) != 0) continue;
    last_success = mirror;
    reached[mirror] = reach();
    if (best == -1 || reached[mirror]->steps > reached[best]->steps) best = mirror;
  }
  if (best == -1) return -1;
  for (int mirror = 0; mirror < mirrors->count(); ++mirror) {
    if (!reached[mirror] || reached[mirror]->steps >= reached[best]->steps) continue;
    report(MSG_WARNING, "Mirror %s is behind: its index ends at %s; %s reaches %s",
           mirrors->name(mirror).c_str(), reached[mirror]->end.c_str(), mirrors->name(best).c_str(),
           reached[best]->end.c_str());
  }
  mirrors->prefer(best);
  if (best == last_success) return 0;
  // Fetched again from the mirror that leads furthest (a cache revalidates
  // it): what the run walks is that mirror's index.
  return try_each_mirror(source, attempt);
}
