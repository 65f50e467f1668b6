#include "update/runs.h"

// Not built yet.
int list_signatures(const std::string&) { return -1; }
