#pragma once

#include <curl/curl.h>

namespace tavrin::httpclient {

// libcurl's entry points that the client calls, bound when first needed rather than at
// exec: only the modes that make HTTP calls pay for loading libcurl and the two dozen
// libraries it pulls in (TLS, Kerberos, LDAP, SSH, ...), which would otherwise cost every
// start of the process, `serve` included, a large share of its time to listening.
struct CurlLibrary {
  decltype(&::curl_global_init) global_init;
  decltype(&::curl_easy_init) easy_init;
  decltype(&::curl_easy_setopt) easy_setopt;
  decltype(&::curl_easy_perform) easy_perform;
  decltype(&::curl_easy_getinfo) easy_getinfo;
  decltype(&::curl_easy_strerror) easy_strerror;
  decltype(&::curl_easy_cleanup) easy_cleanup;
  decltype(&::curl_share_init) share_init;
  decltype(&::curl_share_setopt) share_setopt;
  decltype(&::curl_share_cleanup) share_cleanup;
  decltype(&::curl_slist_append) slist_append;
  decltype(&::curl_slist_free_all) slist_free_all;
  decltype(&::curl_url) url;
  decltype(&::curl_url_set) url_set;
  decltype(&::curl_url_strerror) url_strerror;
  decltype(&::curl_url_cleanup) url_cleanup;
};

// Loads libcurl on the first call. Without it the process ends with status 127, as the
// dynamic loader would have ended it at exec.
const CurlLibrary& Curl();

}  // namespace tavrin::httpclient
