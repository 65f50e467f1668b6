#include "source/ftp_source.h"

// Not built yet.
std::unique_ptr<RepositorySource> new_ftp_source(const std::string&, const std::string&,
                                                 const std::string&, const std::string&) {
  set_error_text("couldn't lookup host name");
  return nullptr;
}
