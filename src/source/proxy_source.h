// The repository on an FTP server reached through a WWW proxy: each fetch is
// one HTTP/1.0 GET of an ftp:// URL on a new connection to port 80 of the
// proxy (never through the SOCKS relay). The FTP host is named to the proxy
// as given and never resolved locally.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "source/repository_source.h"

std::unique_ptr<RepositorySource> new_proxy_source(const std::string& proxy_host,
                                                   const std::string& ftp_host,
                                                   const std::string& user,
                                                   const std::string& password,
                                                   const std::string& path);

// `text` with every byte but letters, digits and "-._~" written as %XX, as
// the user information of a URL requires.
std::string percent_encode(const std::string& text);

// Asks the proxy at `proxy_address` for ftp://ftp_host/remote_path (with the
// user and password unless the user is "anonymous") and copies the body into
// `local_fd`, through `check` when there is one (see copy_fd). The body bytes
// copied, or -1 (no text set).
long long proxy_get(std::uint32_t proxy_address, const std::string& ftp_host,
                    const std::string& user, const std::string& password,
                    const std::string& remote_path, int local_fd, long long expected_size,
                    TransferCheck* check = nullptr);
