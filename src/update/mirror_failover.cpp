#include "update/mirror_failover.h"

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
