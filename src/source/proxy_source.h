// The repository on an FTP server reached through a WWW proxy: each fetch is
// one HTTP/1.0 GET of an ftp:// URL on a new connection to the proxy, port
// 80 unless its host names another as "host:port" (never through the SOCKS
// relay); "[address]:port" or a bare address for a proxy on IPv6, and every
// address of a proxy's name tried in order. The FTP host, ":port" included,
// is named to the proxy as given (a bare IPv6 address put in brackets) and
// never resolved locally; it must still be a well-formed host
// (split_host_port), or the creation fails as a failed lookup. The proxy's
// header block must arrive whole within the reply limit, and the body keep
// the pace of net.h.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "source/net.h"
#include "source/repository_source.h"

std::unique_ptr<RepositorySource> new_proxy_source(const std::string& proxy_host,
                                                   const std::string& ftp_host,
                                                   const std::string& user,
                                                   const std::string& password,
                                                   const std::string& path);

// `text` with every byte but letters, digits and "-._~" written as %XX, as
// the user information of a URL requires.
std::string percent_encode(const std::string& text);

// The port of a proxy whose host names none.
inline constexpr int kProxyPort = 80;

// Asks the proxy at the first of `proxy_addresses` that takes a connection
// on `proxy_port` for ftp://ftp_host/remote_path (with the
// user and password unless the user is "anonymous") and copies the body into
// `local_fd`, through `check` when there is one (see copy_fd). The body bytes
// copied, or -1 (no text set).
long long proxy_get(const std::vector<PeerAddress>& proxy_addresses, const std::string& ftp_host,
                    const std::string& user, const std::string& password,
                    const std::string& remote_path, int local_fd, long long expected_size,
                    TransferCheck* check = nullptr, int proxy_port = kProxyPort);
