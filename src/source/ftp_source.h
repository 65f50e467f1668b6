// The repository on an FTP server, reached in passive mode with one login
// serving every fetch until a retrieval fails. When the SOCKS relay is
// configured (socks_relay.h), every connection goes through it.
#pragma once

#include <memory>
#include <string>

#include "source/repository_source.h"

std::unique_ptr<RepositorySource> new_ftp_source(const std::string& host, const std::string& user,
                                                 const std::string& password,
                                                 const std::string& path);
