#include "driver/select_source.h"

#include "driver/mirror_list.h"
#include "report/failure_cause.h"
#include "report/report.h"
#include "source/directory_source.h"
#include "source/ftp_source.h"
#include "source/proxy_source.h"
#include "source/web_source.h"

namespace {

// The source of every repository that the list names; a repository whose
// source cannot be made is passed over with a warning. nullptr with
// error_text set (and the cause noted) when the list is unusable or no
// repository of it can be used.
std::unique_ptr<RepositorySource> select_mirrors(const std::string& list_path) {
  std::string problem;
  std::optional<MirrorList> list = read_mirror_list(list_path, problem);
  if (!list) {
    note_failure_cause("%s", problem.c_str());
    set_error_text("unusable mirror list");
    return nullptr;
  }
  std::vector<Mirror> mirrors;
  for (const MirrorEntry& entry : list->entries) {
    std::unique_ptr<RepositorySource> source = select_source(entry.settings);
    if (!source) {
      report(MSG_WARNING, "Mirror %s failed: Could not reach update repository: %s",
             entry.name.c_str(), error_text);
      continue;
    }
    mirrors.push_back({entry.name, std::move(source)});
  }
  if (mirrors.empty()) return nullptr;
  return std::make_unique<MirrorSource>(std::move(mirrors), list->retry);
}

}  // namespace

std::unique_ptr<RepositorySource> select_source(const Settings& settings) {
  if (settings.mirror_list) return select_mirrors(*settings.mirror_list);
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
