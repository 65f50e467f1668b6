#include "source/repository_source.h"

#include <cstring>

#include "files/transfer_check.h"

char error_text[256];

void set_error_text(const char* text) {
  std::strncpy(error_text, text, sizeof error_text - 1);
  error_text[sizeof error_text - 1] = '\0';
}

std::optional<std::string> join_repository_name(const std::string& path,
                                                const std::string& remote_name,
                                                const char* too_long_text) {
  constexpr std::size_t kRepositoryNameLimit = 512;
  if (path.size() + remote_name.size() + 3 > kRepositoryNameLimit) {
    set_error_text(too_long_text);
    return std::nullopt;
  }
  return path + "/" + remote_name;
}

long long RepositorySource::resume(const std::string& remote_name, const std::string& local_path,
                                   long long, long long expected_size, TransferCheck* check,
                                   bool* from_start) {
  *from_start = true;
  if (check) *check = TransferCheck(check->byte_cap());
  return fetch(remote_name, local_path, expected_size, check);
}
