#include "update/runs.h"

// Not built yet.
int install_updates(RepositorySource&) { return -1; }
