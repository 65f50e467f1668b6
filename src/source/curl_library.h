// libcurl, loaded when a run first uses a web repository. Linked into every
// run, libcurl and the TLS, HTTP/2, LDAP and Kerberos libraries it brings
// would triple the memory of local and FTP runs, which never use it. The
// functions are the system library's own, resolved once by its soname
// through the system's library search path (never from a directory a
// repository or the caller controls).
#pragma once

#include <curl/curl.h>

struct CurlLibrary {
  CURL* (*easy_init)();
  CURLcode (*easy_setopt)(CURL*, CURLoption, ...);
  CURLcode (*easy_perform)(CURL*);
  CURLcode (*easy_getinfo)(CURL*, CURLINFO, ...);
  void (*easy_cleanup)(CURL*);
  curl_slist* (*slist_append)(curl_slist*, const char*);
  void (*slist_free_all)(curl_slist*);
};

// The library with its global state set up, or nullptr when it cannot be
// loaded or set up. Loaded on the first call and kept until the process ends.
const CurlLibrary* curl_library();
