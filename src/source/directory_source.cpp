#include "source/directory_source.h"

// Not built yet.
std::unique_ptr<RepositorySource> new_directory_source(const std::string&) {
  set_error_text("can't open file");
  return nullptr;
}
