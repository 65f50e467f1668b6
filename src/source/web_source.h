// The repository on a web server, reached over HTTP or HTTPS with libcurl:
// repository file NAME is fetched from scheme://host/path/NAME, the path
// joined as for the FTP kinds and every byte outside the characters a URL
// path may hold written as %XX.
//
// One transfer handle serves the whole run, so that every fetch reuses the
// connection (keep-alive; HTTP/2 where the server offers it over TLS). The
// server's certificate and host name are always verified, against the CA
// file named by CURL_CA_BUNDLE or else SSL_CERT_FILE when one is set, and
// against the system's store otherwise. Proxies come from the environment
// (http_proxy, https_proxy, all_proxy, no_proxy), HTTPS through CONNECT.
// Redirects are followed up to 5 times, never from https to http. A login
// goes as basic authentication over https only, and only to the host that
// was named. Waiting longer than the network time limit (net.h) for a
// connection, or for the next byte of a transfer, fails the fetch ("transfer
// stalled"), and so does a transfer that averages less than 1 KiB/s over the
// rate window of net.h ("transfer too slow", libcurl's low-speed limit).
// update.rev and its signature are asked for with "Cache-Control:
// max-age=0", so that caches on the way revalidate them; archives go
// without it and stay cacheable.
#pragma once

#include <memory>
#include <optional>
#include <string>

#include "source/repository_source.h"

struct WebLogin {
  std::string user;
  std::string password;
};

// `https` picks the scheme; `host` is a name, dotted quad or IPv6 address
// (in brackets to carry a port) with an optional ":port" (split_host_port).
// nullptr with error_text set: kLookupFailedText for a malformed host, "login needs https" for a
// login over plain http, "couldn't start web transfer" when libcurl cannot.
std::unique_ptr<RepositorySource> new_web_source(bool https, const std::string& host,
                                                 const std::optional<WebLogin>& login,
                                                 const std::string& path);

// The URL of `remote_path` (the joined repository name) on `host`: one "/"
// after the host whether or not the path begins with one, and every byte but
// letters, digits, "/" and "-._~!$&'()*+,;=:@" written as %XX.
std::string web_url(bool https, const std::string& host, const std::string& remote_path);

// The fixed text of a final HTTP status that is not a success (not 2xx):
// "file not found" for 404 and 410, "access denied" for 401 and 403, "proxy
// login required" for 407, "request refused" for other 4xx, "server error"
// for 5xx, "unexpected reply" for anything else.
const char* http_status_text(long status);
