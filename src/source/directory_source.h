// The repository as a local (or mounted) directory: fetch copies
// "<directory>/<name>" into the local file.
#pragma once

#include <memory>
#include <string>

#include "source/repository_source.h"

std::unique_ptr<RepositorySource> new_directory_source(const std::string& directory);
