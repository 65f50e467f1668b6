#include "update/install_lock.h"

#include <fcntl.h>
#include <sys/file.h>

#include <cerrno>
#include <cstring>

#include "base/installation_layout.h"
#include "report/report.h"

UniqueFd acquire_install_lock() {
  UniqueFd fd(::open(kLockFile, O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0644));
  // A lock file that cannot be opened says nothing about another run, so it
  // gets its own message rather than a false "Another update is running".
  if (!fd) {
    report(MSG_ERROR, "Could not open lock file %s: %s", kLockFile, std::strerror(errno));
    return UniqueFd();
  }
  // flock locks belong to the open file description, so the system drops the
  // lock with the last descriptor when the process ends, even on a crash.
  if (::flock(fd.get(), LOCK_EX | LOCK_NB) != 0) {
    report(MSG_ERROR, "Another update is running");
    return UniqueFd();
  }
  return fd;
}
