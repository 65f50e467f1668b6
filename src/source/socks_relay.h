// The process-wide SOCKS version 4 relay through which an FtpSource opens
// its connections once it has been configured.
#pragma once

#include <memory>
#include <string>

#include "source/repository_source.h"

// Configures the relay, then creates an FtpSource that uses it; nullptr with
// error_text set when the relay or the FTP host cannot be resolved.
std::unique_ptr<RepositorySource> new_socks_ftp_source(
    const std::string& socks_host, int socks_port, const std::string& socks_user,
    const std::string& host, const std::string& user, const std::string& password,
    const std::string& path);
