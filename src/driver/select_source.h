// Picks the kind of repository source that the command line asked for and
// creates it: the one place that knows every kind, and where the settings
// meet the sources (which never read them).
#pragma once

#include <memory>

#include "driver/settings.h"
#include "source/repository_source.h"

// Builds the source that `settings` describe, or nullptr with error_text
// set.
std::unique_ptr<RepositorySource> select_source(const Settings& settings);
