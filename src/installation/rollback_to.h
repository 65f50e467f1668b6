// --rollback with a target and a hold: the rollback of rollback.h done
// step by step until a given revision is installed (--to REV), the chain
// of backup records checked to lead there before the first step is undone,
// then, when asked, the revision reached held (hold.h) so that the next
// update does not install the undone steps again.
#pragma once

#include <ctime>
#include <optional>
#include <string>

// In the installation (the working directory): undoes the last installed
// step, or every step back to `target`; with `hold`, holds the revision
// reached. With `dry_run` it shows the first step and changes nothing. The
// exit status, 0 or 1.
int roll_back_to(const std::optional<std::string>& target, bool hold, bool dry_run,
                 std::time_t now);
