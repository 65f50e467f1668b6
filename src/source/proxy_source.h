// The repository on an FTP server reached through a WWW proxy: each fetch is
// one HTTP/1.0 GET of an ftp:// URL.
#pragma once

#include <memory>
#include <string>

#include "source/repository_source.h"

std::unique_ptr<RepositorySource> new_proxy_source(const std::string& proxy_host,
                                                   const std::string& ftp_host,
                                                   const std::string& user,
                                                   const std::string& password,
                                                   const std::string& path);
