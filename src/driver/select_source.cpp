#include "driver/select_source.h"

#include "source/directory_source.h"
#include "source/ftp_source.h"
#include "source/proxy_source.h"
#include "source/web_source.h"

std::unique_ptr<RepositorySource> select_source(const Settings& settings) {
  const std::string& path = settings.repository_path.value_or("");
  if (settings.web_scheme && settings.web_host) {
    std::optional<WebLogin> login;
    if (settings.ftp_password) login = WebLogin{settings.ftp_user, *settings.ftp_password};
    return new_web_source(*settings.web_scheme == "https", *settings.web_host, login, path);
  }
  if (!settings.ftp_host) return new_directory_source(path);

  const std::string& host = *settings.ftp_host;
  const std::string& password = settings.ftp_password.value_or("");
  if (settings.www_proxy_host) {
    return new_proxy_source(*settings.www_proxy_host, host, settings.ftp_user, password, path);
  }
  if (settings.socks_host) {
    return new_socks_ftp_source(*settings.socks_host, settings.socks_port,
                                settings.socks_user.value_or(""), host, settings.ftp_user, password,
                                path);
  }
  return new_ftp_source(host, settings.ftp_user, password, path);
}
