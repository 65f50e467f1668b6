// The three modes of the updater: installing every pending step, retrieving
// the pending archives into a directory, and listing the MD5 signatures of
// archives retrieved that way. Each reports its own progress and failures;
// the result (0 success, -1 failure) does not change the exit status.
#pragma once

#include <string>

#include "source/repository_source.h"

int install_updates(RepositorySource& source);
int retrieve_updates(RepositorySource& source, const std::string& dir);
int list_signatures(const std::string& dir);
