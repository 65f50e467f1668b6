/*
 * Measures free space and, when a step needs more, runs the one process-wide reclaimer once and
 * measures again; the result can still be below the need, so the caller must compare.
 */
#include "update/space_reclaim.h"

#include <sys/statvfs.h>

#include <utility>

#include "report/report.h"

namespace {

SpaceReclaimer& reclaimer() {
  static SpaceReclaimer the_reclaimer;
  return the_reclaimer;
}

}  // namespace

void set_space_reclaimer(SpaceReclaimer given) { reclaimer() = std::move(given); }

std::optional<unsigned long long> free_bytes_here() {
  struct statvfs disk;
  if (::statvfs(".", &disk) != 0) return std::nullopt;
  // f_bavail leaves out blocks reserved for root and counts units of f_frsize, not f_bsize.
  return static_cast<unsigned long long>(disk.f_bavail) *
         static_cast<unsigned long long>(disk.f_frsize);
}

std::optional<unsigned long long> make_room(unsigned long long needed) {
  std::optional<unsigned long long> available = free_bytes_here();
  // Unknown space returns before the dereference, and an empty reclaimer before a call that would
  // throw.
  if (!available || *available >= needed || !reclaimer()) return available;
  report(MSG_VERBOSE, "%llu bytes needed, %llu bytes free: pruning within the retention policy",
         needed, *available);
  long long freed = reclaimer()();
  if (freed > 0) report(MSG_STATUS, "Pruned old backups to make room: freed %lld bytes", freed);
  return free_bytes_here();
}
