// The installation lock: an exclusive advisory lock on a file in the
// installation directory, held by a retrieve-only or install run for its
// whole run and released by the system when the process ends.
#pragma once

#include "files/unique_fd.h"

// Takes the lock. On failure reports MSG_ERROR "Another update is running"
// and returns an invalid descriptor.
UniqueFd acquire_install_lock();
