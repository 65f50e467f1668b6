// Room on the installation's file system for the step about to be
// installed. A run may be given a way to free space within the
// installation's retention policy (the driver gives it one when the viewer
// passed --keep-backups on); a step short of space then asks for it before
// it fails, so that a long backlog of steps does not stop for backups that
// the policy would remove after the run anyway.
#pragma once

#include <functional>
#include <optional>

// Frees what the retention policy allows (the run holds the installation
// lock) and returns the bytes freed, 0 when nothing could go.
using SpaceReclaimer = std::function<long long()>;

// Sets the run's reclaimer; an empty one (the default) frees nothing.
void set_space_reclaimer(SpaceReclaimer reclaimer);

// The bytes free for the installation (the working directory's file
// system), or nullopt when they cannot be told.
std::optional<unsigned long long> free_bytes_here();

// Makes sure `needed` bytes are free, asking the reclaimer when they are
// not. The bytes free afterwards (nullopt when they cannot be told).
std::optional<unsigned long long> make_room(unsigned long long needed);
