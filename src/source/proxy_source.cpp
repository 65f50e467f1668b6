#include "source/proxy_source.h"

// Not built yet.
std::unique_ptr<RepositorySource> new_proxy_source(const std::string&, const std::string&,
                                                   const std::string&, const std::string&,
                                                   const std::string&) {
  set_error_text("couldn't look up host name");
  return nullptr;
}
