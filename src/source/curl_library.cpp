#include "source/curl_library.h"

#include <dlfcn.h>

namespace {

// The soname of libcurl's ABI on Debian (package libcurl4).
constexpr const char* kCurlSoname = "libcurl.so.4";

template <typename Function>
bool resolve(void* library, const char* name, Function& function) {
  function = reinterpret_cast<Function>(::dlsym(library, name));
  return function != nullptr;
}

const CurlLibrary* load_curl() {
  static CurlLibrary functions;
  void* library = ::dlopen(kCurlSoname, RTLD_NOW | RTLD_LOCAL);
  if (!library) return nullptr;
  CURLcode (*global_init)(long) = nullptr;
  bool resolved = resolve(library, "curl_global_init", global_init) &&
                  resolve(library, "curl_easy_init", functions.easy_init) &&
                  resolve(library, "curl_easy_setopt", functions.easy_setopt) &&
                  resolve(library, "curl_easy_perform", functions.easy_perform) &&
                  resolve(library, "curl_easy_getinfo", functions.easy_getinfo) &&
                  resolve(library, "curl_easy_cleanup", functions.easy_cleanup) &&
                  resolve(library, "curl_slist_append", functions.slist_append) &&
                  resolve(library, "curl_slist_free_all", functions.slist_free_all);
  // The library stays loaded for the rest of the process: handles and
  // libcurl's global state live as long as the run.
  if (!resolved || global_init(CURL_GLOBAL_DEFAULT) != CURLE_OK) return nullptr;
  return &functions;
}

}  // namespace

const CurlLibrary* curl_library() {
  static const CurlLibrary* loaded = load_curl();
  return loaded;
}
