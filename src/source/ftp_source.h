// The repository on an FTP server, reached in passive mode with one login
// serving every fetch until a retrieval fails. When the SOCKS relay is
// configured (socks_relay.h), every connection goes through it. Data
// connections always go to the server's own address: the host numbers of a
// PASV reply are checked but never followed.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

#include "source/repository_source.h"

// `host` is a name or dotted quad, with ":port" when the server does not
// listen on port 21; anything else after it fails as a failed lookup
// (split_host_port).
std::unique_ptr<RepositorySource> new_ftp_source(const std::string& host, const std::string& user,
                                                 const std::string& password,
                                                 const std::string& path);

// Reads one reply, multi-line replies included, into `buffer` (a buffer of
// its own of 256 bytes when none is given); the last line read stays there.
// The reply code, or -1 when no reply could be read.
int read_reply(int fd, char* buffer = nullptr, std::size_t capacity = 0);

// The data port named by a PASV reply line: six numbers 0 to 255 in
// parentheses after the first "("; -1 when they are not there.
int parse_pasv_port(const char* line);

// The port of an FTP server whose host names none.
inline constexpr int kFtpPort = 21;

// Connects to `port` of `address`, logs in and sets image type. The control
// connection, or -1 with error_text set.
int ftp_login(std::uint32_t address, const std::string& user, const std::string& password,
              int port = kFtpPort);

// Retrieves `remote_path` over a passive data connection to `address` into
// `local_fd`, through `check` when there is one (see copy_fd). The bytes
// copied, or -1 (no text set).
long long ftp_retrieve(int control, std::uint32_t address, const std::string& remote_path,
                       int local_fd, long long expected_size, TransferCheck* check = nullptr);
