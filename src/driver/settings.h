// The process-wide settings, filled once from the command line before any
// mode starts and read-only afterwards.
#pragma once

#include <optional>
#include <string>

struct Settings {
  int interface_port = -1;  // -1: no front end
  std::optional<std::string> log_file;
  std::optional<std::string> retrieve_dir;
  std::optional<std::string> signature_dir;
  int timestamps_option = 0;
  int verbose = 0;
  std::optional<std::string> repository_path;
  std::optional<std::string> ftp_host;
  // "http" or "https" for a repository on a web server at web_host; the
  // login words, when given, go into ftp_user and ftp_password.
  std::optional<std::string> web_scheme;
  std::optional<std::string> web_host;
  std::optional<std::string> www_proxy_host;
  std::optional<std::string> socks_host;
  int socks_port = 0;
  std::optional<std::string> socks_user;
  std::string ftp_user = "anonymous";
  std::optional<std::string> ftp_password;
  // "mirrors FILE": the file that lists the repositories (driver/mirror_list.h).
  std::optional<std::string> mirror_list;
};

extern Settings settings;
