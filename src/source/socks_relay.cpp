#include "source/socks_relay.h"

// Not built yet.
std::unique_ptr<RepositorySource> new_socks_ftp_source(const std::string&, int, const std::string&,
                                                       const std::string&, const std::string&,
                                                       const std::string&, const std::string&) {
  set_error_text("couldn't resolve socks host");
  return nullptr;
}
