// The installation lock: an exclusive advisory lock on a file in the
// installation directory, held by a retrieve-only or install run for its
// whole run and released by the system when the process ends.
#pragma once

#include "base/unique_fd.h"

// Takes the lock. While another process holds it, reports MSG_ERROR
// "Another update is running"; when the lock file cannot be opened,
// "Could not open lock file %s: %s" with the system's reason. Either failure gives an invalid descriptor.
UniqueFd acquire_install_lock();
