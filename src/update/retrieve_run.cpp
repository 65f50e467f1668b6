#include "update/runs.h"

// Not built yet.
int retrieve_updates(RepositorySource&, const std::string&) { return -1; }
