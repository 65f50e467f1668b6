/*
 * Checks how metrics_path_against joins a relative metrics path to a directory, keeping a leading
 * "-" in front of the result.
 */
#include "installation/installation_facts.h"

#include <gtest/gtest.h>

namespace {

// An absolute path ignores the directory, "/" must not give a double slash, and an empty directory
// leaves the path unchanged.
TEST(InstallationFacts, MetricsPathsAreTakenAgainstTheCallersDirectory) {
  const struct {
    const char* path;
    const char* directory;
    const char* expected;
  } cases[] = {
      {"prom/m.prom", "/home/op", "/home/op/prom/m.prom"},
      {"-prom/m.prom", "/home/op", "-/home/op/prom/m.prom"},
      {"/var/lib/m.prom", "/home/op", "/var/lib/m.prom"},
      {"-/var/lib/m.prom", "/home/op", "-/var/lib/m.prom"},
      {"m.prom", "/", "/m.prom"},
      {"m.prom", "", "m.prom"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(metrics_path_against(c.path, c.directory), c.expected) << c.path;
  }
}

}  // namespace
