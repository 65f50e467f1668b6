// The three modes of the updater: installing every pending step, retrieving
// the pending archives into a directory, and listing the MD5 signatures of
// archives retrieved that way. Each reports its own progress and failures;
// the result (0 success, -1 failure) does not change the exit status.
#pragma once

#include <optional>
#include <string>

#include "source/repository_source.h"

// A revision the installation is held at (installation/hold.h): the install
// run takes no step that starts there, and says why with `description`.
struct HeldRevision {
  std::string revision;
  std::string description;  // "held at 1.2 since ...: <reason>"
};

int install_updates(RepositorySource& source,
                    const std::optional<HeldRevision>& held = std::nullopt);
int retrieve_updates(RepositorySource& source, const std::string& dir);
int list_signatures(const std::string& dir);
