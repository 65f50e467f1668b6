// The process-wide SOCKS version 4 relay. Once configured (by
// new_socks_ftp_source) every connection that connect_tcp opens, and so
// every control and data connection of an FtpSource, goes through it; it
// stays configured until the process ends. The relay is given IPv4
// addresses only: host names are resolved locally.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "source/repository_source.h"

// Resolves `host` and keeps it, `port` (0 to 65535) and a copy of `user_id`
// as the relay. 0, or -1 (nothing changed, no text set) on failure.
int relay_configure(const std::string& host, int port, const std::string& user_id);

// True once relay_configure has succeeded.
bool relay_is_configured();

// Forgets the relay, so that connections go direct again (for tests).
void relay_reset();

// A connection through the relay to `address` (network byte order) and
// `port`, or -1 with error_text set: "couldn't connect to socks host",
// "error talking to socks host" or "socks login failed".
int relay_connect(std::uint32_t address, int port);

// Configures the relay, then creates an FtpSource that uses it; nullptr with
// error_text set when the relay or the FTP host cannot be resolved.
std::unique_ptr<RepositorySource> new_socks_ftp_source(
    const std::string& socks_host, int socks_port, const std::string& socks_user,
    const std::string& host, const std::string& user, const std::string& password,
    const std::string& path);
