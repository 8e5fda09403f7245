// libcurl, loaded on first use. Programs that link base but never send a request (or
// send their first one late, as `mcp-serve` does) do not pay at every start for mapping
// and relocating libcurl and the TLS, compression and name-lookup libraries it pulls in.
// Every call into libcurl goes through the table below; curl.h is used for its types and
// constants only.
#pragma once

#include <curl/curl.h>

#include "base/error.h"

namespace base::http::internal {

// libcurl's entry points as the loaded library provides them.
struct CurlLibrary {
  decltype(&::curl_global_init) global_init;
  decltype(&::curl_easy_init) easy_init;
  decltype(&::curl_easy_cleanup) easy_cleanup;
  decltype(&::curl_easy_reset) easy_reset;
  decltype(&::curl_easy_setopt) easy_setopt;
  decltype(&::curl_easy_getinfo) easy_getinfo;
  decltype(&::curl_easy_strerror) easy_strerror;
  decltype(&::curl_free) free;
  decltype(&::curl_slist_append) slist_append;
  decltype(&::curl_slist_free_all) slist_free_all;
  decltype(&::curl_mime_init) mime_init;
  decltype(&::curl_mime_free) mime_free;
  decltype(&::curl_mime_addpart) mime_addpart;
  decltype(&::curl_mime_name) mime_name;
  decltype(&::curl_mime_data) mime_data;
  decltype(&::curl_mime_filename) mime_filename;
  decltype(&::curl_mime_type) mime_type;
  decltype(&::curl_multi_init) multi_init;
  decltype(&::curl_multi_cleanup) multi_cleanup;
  decltype(&::curl_multi_add_handle) multi_add_handle;
  decltype(&::curl_multi_remove_handle) multi_remove_handle;
  decltype(&::curl_multi_perform) multi_perform;
  decltype(&::curl_multi_poll) multi_poll;
  decltype(&::curl_multi_wakeup) multi_wakeup;
  decltype(&::curl_multi_info_read) multi_info_read;
  decltype(&::curl_multi_strerror) multi_strerror;
  decltype(&::curl_share_init) share_init;
  decltype(&::curl_share_cleanup) share_cleanup;
  decltype(&::curl_share_setopt) share_setopt;
  decltype(&::curl_url) url;
  decltype(&::curl_url_cleanup) url_cleanup;
  decltype(&::curl_url_get) url_get;
  decltype(&::curl_url_set) url_set;
  decltype(&::curl_url_strerror) url_strerror;
};

// Loads libcurl and runs its global initialisation, once per process; later calls return
// the first outcome at once. Fails with "load libcurl: <reason>" when the library or one
// of its entry points is missing, or with libcurl's own text when it cannot initialise.
// Thread-safe.
Error LoadCurl();

// The loaded library. Only after LoadCurl succeeded; anything else is a programming error.
const CurlLibrary& Curl();

// Whether LoadCurl has succeeded in this process (for tests of when it happens).
bool CurlLoaded();

}  // namespace base::http::internal
