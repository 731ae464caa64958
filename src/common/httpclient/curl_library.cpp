#include "common/httpclient/curl_library.hpp"

#include <dlfcn.h>
#include <unistd.h>

#include <string>

namespace tavrin::httpclient {
namespace {

// libcurl's soname: its ABI has kept version 4 since 2006.
constexpr char kSoname[] = "libcurl.so.4";

[[noreturn]] void Unavailable(const char* what) {
  const std::string line = std::string("cannot load ") + kSoname + ": " + what + "\n";
  (void)::write(STDERR_FILENO, line.data(), line.size());
  ::_exit(127);
}

template <typename Function>
void Bind(void* library, const char* name, Function& function) {
  function = reinterpret_cast<Function>(::dlsym(library, name));
  if (function == nullptr) Unavailable(::dlerror());
}

CurlLibrary Load() {
  // Never closed: handles and threads may use it until the process ends.
  void* library = ::dlopen(kSoname, RTLD_NOW | RTLD_LOCAL);
  if (library == nullptr) Unavailable(::dlerror());
  CurlLibrary curl{};
  Bind(library, "curl_global_init", curl.global_init);
  Bind(library, "curl_easy_init", curl.easy_init);
  Bind(library, "curl_easy_setopt", curl.easy_setopt);
  Bind(library, "curl_easy_perform", curl.easy_perform);
  Bind(library, "curl_easy_getinfo", curl.easy_getinfo);
  Bind(library, "curl_easy_strerror", curl.easy_strerror);
  Bind(library, "curl_easy_cleanup", curl.easy_cleanup);
  Bind(library, "curl_share_init", curl.share_init);
  Bind(library, "curl_share_setopt", curl.share_setopt);
  Bind(library, "curl_share_cleanup", curl.share_cleanup);
  Bind(library, "curl_slist_append", curl.slist_append);
  Bind(library, "curl_slist_free_all", curl.slist_free_all);
  Bind(library, "curl_url", curl.url);
  Bind(library, "curl_url_set", curl.url_set);
  Bind(library, "curl_url_strerror", curl.url_strerror);
  Bind(library, "curl_url_cleanup", curl.url_cleanup);
  return curl;
}

}  // namespace

const CurlLibrary& Curl() {
  static const CurlLibrary library = Load();
  return library;
}

}  // namespace tavrin::httpclient
