// The fleet a phased step meets, simulated: 10,000 host ids, each walking
// the real index (a "#phase" line for its last step) with the updater's own
// walk and phase decision, at shares of 1, 5, 25 and 50 %. Prints the share
// of hosts that take the step beside the binomial 99.9 % interval it must
// fall in, whether every host that took it at one share still takes it at
// every higher share (monotonic), how a new archive for the step draws the
// hosts anew, and the time a decision takes. Exit status 1 when a share
// falls outside its interval or a host drops out at a higher share.
#include <chrono>
#include <cmath>
#include <cstdio>
#include <string>
#include <vector>

#include "bench_scratch.h"
#include "revision/phase.h"
#include "update/revision_walk.h"

namespace {

constexpr int kHosts = 10000;
constexpr int kShares[] = {1, 5, 25, 50};

std::string host_id(int number) {
  // Shaped like /etc/machine-id: 32 hex digits.
  char text[40];
  std::snprintf(text, sizeof text, "%016x%016x", 0x5ca11e7u + number, number * 2654435761u);
  return text;
}

std::string index_text(int percent, const std::string& archive) {
  return "1.0 1.1 update-1.1.zip 1000\n1.1 1.2 " + archive + " 2000\n#phase 1.2 " +
         std::to_string(percent) + "\n";
}

// Microseconds a walk takes for each of the first `count` hosts, the
// host-id written each time as in the fleet run, with or without following
// phases: the baseline beside the phased walk.
double walk_micros(const std::vector<std::string>& ids, int count, bool phases) {
  auto start = std::chrono::steady_clock::now();
  for (int n = 0; n < count; ++n) {
    BenchScratch::write("host-id", ids[static_cast<std::size_t>(n)] + "\n");
    RevisionWalk walk("1.0", "update.rev");
    if (phases) walk.follow_phases(PhaseHost{"host-id", "/nonexistent"});
    walk.for_each_step([](const RevisionRecord&) { return 0; });
  }
  return std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() - start)
             .count() /
         count;
}

// Whether the host walks through to 1.2 in the index of the working
// directory: the updater's walk, its identity read from host-id.
bool walks_through(const std::string& id) {
  BenchScratch::write("host-id", id + "\n");
  RevisionWalk walk("1.0", "update.rev");
  PhaseHost host;
  host.machine_id_file = "/nonexistent";
  walk.follow_phases(host);
  walk.for_each_step([](const RevisionRecord&) { return 0; });
  return walk.reached() == "1.2";
}

// The smallest and largest count outside of which the binomial
// distribution B(n, p) puts at most 0.05 % on each side.
std::pair<int, int> binomial_interval(int n, double p) {
  std::vector<double> mass(static_cast<std::size_t>(n) + 1);
  for (int k = 0; k <= n; ++k) {
    double log_mass = std::lgamma(n + 1.0) - std::lgamma(k + 1.0) - std::lgamma(n - k + 1.0) +
                      k * std::log(p) + (n - k) * std::log1p(-p);
    mass[static_cast<std::size_t>(k)] = std::exp(log_mass);
  }
  const double tail = 0.0005;
  int low = 0, high = n;
  for (double sum = 0; low < n && sum + mass[static_cast<std::size_t>(low)] <= tail; ++low)
    sum += mass[static_cast<std::size_t>(low)];
  for (double sum = 0; high > 0 && sum + mass[static_cast<std::size_t>(high)] <= tail; --high)
    sum += mass[static_cast<std::size_t>(high)];
  return {low, high};
}

}  // namespace

int main() {
  BenchScratch scratch("phase_fleet");
  std::vector<std::string> ids;
  for (int n = 0; n < kHosts; ++n) ids.push_back(host_id(n));
  bool sound = true;

  std::printf("%d hosts walking update.rev with \"#phase 1.2 P\"\n", kHosts);
  std::printf("%6s %8s %8s %20s %7s %10s\n", "share", "taken", "share", "99.9% interval", "in?",
              "us/walk");
  std::vector<bool> before(kHosts, false);
  for (int percent : kShares) {
    BenchScratch::write("update.rev", index_text(percent, "update-1.2.zip"));
    auto start = std::chrono::steady_clock::now();
    int taken = 0, dropped = 0;
    for (int n = 0; n < kHosts; ++n) {
      bool in = walks_through(ids[static_cast<std::size_t>(n)]);
      if (before[static_cast<std::size_t>(n)] && !in) ++dropped;
      before[static_cast<std::size_t>(n)] = in;
      taken += in;
    }
    double micros =
        std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() - start)
            .count() /
        kHosts;
    auto [low, high] = binomial_interval(kHosts, percent / 100.0);
    bool inside = low <= taken && taken <= high;
    sound = sound && inside && dropped == 0;
    std::printf("%5d%% %8d %7.2f%% %9d .. %-8d %7s %10.1f\n", percent, taken,
                100.0 * taken / kHosts, low, high, inside ? "yes" : "NO", micros);
    if (dropped)
      std::printf("       %d hosts that took it at a lower share dropped out\n", dropped);
  }

  // Monotonic at every share from 0 to 100, with the decision alone.
  const std::string key = "update-1.2.zip";
  int violations = 0;
  auto start = std::chrono::steady_clock::now();
  for (const std::string& id : ids) {
    bool was_in = false;
    for (int percent = 0; percent <= 100; ++percent) {
      bool in = decide_phase(percent, id, "1.2", key).take;
      violations += was_in && !in;
      was_in = in;
    }
    violations += !was_in;  // everyone at 100
  }
  double decision_ns =
      std::chrono::duration<double, std::nano>(std::chrono::steady_clock::now() - start).count() /
      (kHosts * 101.0);
  sound = sound && violations == 0;
  std::printf("monotonic over 0..100%%: %s (%d hosts out of order), %.0f ns a decision\n",
              violations == 0 ? "yes" : "NO", violations, decision_ns);

  // A new archive for the step: at 25 % about a quarter of the first takers
  // take the new one (independent draws), not all of them.
  int first = 0, both = 0;
  for (const std::string& id : ids) {
    bool a = decide_phase(25, id, "1.2", "update-1.2.zip").take;
    bool b = decide_phase(25, id, "1.2", "update-1.2-rebuilt.zip").take;
    first += a;
    both += a && b;
  }
  std::printf(
      "new archive at 25%%: %d of the %d first takers take it again (%.1f%%; "
      "independent draws give 25%%)\n",
      both, first, 100.0 * both / first);
  // The cost of the phase check against the walk without it (the updater
  // does not read the identity at all for an index without a phase line).
  BenchScratch::write("update.rev", index_text(25, "update-1.2.zip"));
  const int sample = 2000;
  double plain = walk_micros(ids, sample, false);
  double phased = walk_micros(ids, sample, true);
  std::printf("walk of a 2-step index: %.1f us without phases, %.1f us following them (%.2fx)\n",
              plain, phased, phased / plain);
  return sound ? 0 : 1;
}
