// Fetching the update index (update.rev) and its signature
// (update.rev.minisig) from the repository. Each file has a cap on its size:
// far above any real one (an index line is some 40 bytes, a signature a few
// hundred), low enough that a server sending without end cannot fill the
// disk. The install and retrieve runs and the viewer's look ahead all fetch
// them here, and a failure is reported in the updater's words.
#pragma once

#include <string>

#include "source/repository_source.h"

// The most bytes an update index may have.
constexpr long long kMaxIndexSize = 16LL * 1024 * 1024;
// The most bytes an index signature may have.
constexpr long long kMaxSignatureSize = 64 * 1024;

enum class IndexFile { index, signature };

// Fetches the repository's update.rev or update.rev.minisig into `path`,
// stopping at the file's cap. 0; or -1 after reporting "Could not retrieve
// the update database: <why>" (then its cause) for the index, "Index
// signature update.rev.minisig is missing from the repository: <why>" for
// the signature, <why> being "file is larger than allowed" at the cap.
int fetch_index_file(RepositorySource& source, IndexFile file, const std::string& path);
