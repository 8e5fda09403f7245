/*
 * Loads libcurl at run time with dlopen and fills a process-wide table with one function pointer
 * per entry point the client uses, then runs curl_global_init. LoadCurl runs that load at most
 * once and gives every caller its first outcome. A successful load sets an atomic flag with
 * release order. Curl checks the flag with acquire order before returning the table, so a thread
 * that sees the flag also sees every pointer; calling Curl before a successful load aborts the
 * process.
 */
#include "base/http/curl_library.h"

#include <dlfcn.h>

#include <atomic>
#include <cstdlib>

#include "base/result.h"
#include "base/sprintf.h"

namespace base::http::internal {
namespace {

// The soname of libcurl 7 and 8; the development package's link name is not always there.
constexpr const char* kLibraryName = "libcurl.so.4";

// Written only by load, and only before the flag is set.
CurlLibrary library{};
// Set only after every symbol is bound and global initialisation succeeded.
std::atomic<bool> loaded{false};

template <typename Function>
Error bind(void* handle, const char* name, Function& slot) {
  // On a missing symbol the slot is left as it was, and the error names the symbol.
  void* symbol = dlsym(handle, name);
  if (symbol == nullptr) return Errorf("load libcurl: no %s", name);
  slot = reinterpret_cast<Function>(symbol);
  return nullptr;
}

// TRY stops at the first missing name, so the error names that symbol and the later entries stay
// null.
Error bindAll(void* handle) {
  TRY(bind(handle, "curl_global_init", library.global_init));
  TRY(bind(handle, "curl_easy_init", library.easy_init));
  TRY(bind(handle, "curl_easy_cleanup", library.easy_cleanup));
  TRY(bind(handle, "curl_easy_reset", library.easy_reset));
  TRY(bind(handle, "curl_easy_setopt", library.easy_setopt));
  TRY(bind(handle, "curl_easy_getinfo", library.easy_getinfo));
  TRY(bind(handle, "curl_easy_strerror", library.easy_strerror));
  TRY(bind(handle, "curl_free", library.free));
  TRY(bind(handle, "curl_slist_append", library.slist_append));
  TRY(bind(handle, "curl_slist_free_all", library.slist_free_all));
  TRY(bind(handle, "curl_mime_init", library.mime_init));
  TRY(bind(handle, "curl_mime_free", library.mime_free));
  TRY(bind(handle, "curl_mime_addpart", library.mime_addpart));
  TRY(bind(handle, "curl_mime_name", library.mime_name));
  TRY(bind(handle, "curl_mime_data", library.mime_data));
  TRY(bind(handle, "curl_mime_filename", library.mime_filename));
  TRY(bind(handle, "curl_mime_type", library.mime_type));
  TRY(bind(handle, "curl_multi_init", library.multi_init));
  TRY(bind(handle, "curl_multi_cleanup", library.multi_cleanup));
  TRY(bind(handle, "curl_multi_add_handle", library.multi_add_handle));
  TRY(bind(handle, "curl_multi_remove_handle", library.multi_remove_handle));
  TRY(bind(handle, "curl_multi_perform", library.multi_perform));
  TRY(bind(handle, "curl_multi_poll", library.multi_poll));
  TRY(bind(handle, "curl_multi_wakeup", library.multi_wakeup));
  TRY(bind(handle, "curl_multi_info_read", library.multi_info_read));
  TRY(bind(handle, "curl_multi_strerror", library.multi_strerror));
  TRY(bind(handle, "curl_share_init", library.share_init));
  TRY(bind(handle, "curl_share_cleanup", library.share_cleanup));
  TRY(bind(handle, "curl_share_setopt", library.share_setopt));
  TRY(bind(handle, "curl_url", library.url));
  TRY(bind(handle, "curl_url_cleanup", library.url_cleanup));
  TRY(bind(handle, "curl_url_get", library.url_get));
  TRY(bind(handle, "curl_url_set", library.url_set));
  TRY(bind(handle, "curl_url_strerror", library.url_strerror));
  return nullptr;
}

Error load() {
  // Kept loaded for the life of the process: handles and callbacks may outlive any owner
  // that could unload it.
  void* handle = dlopen(kLibraryName, RTLD_NOW | RTLD_LOCAL);
  if (handle == nullptr) return Errorf("load libcurl: %s", dlerror());
  TRY(bindAll(handle));
  // Called through the table, so it must come after every pointer is bound.
  CURLcode rc = library.global_init(CURL_GLOBAL_DEFAULT);
  if (rc != CURLE_OK) return Errorf("initialise libcurl: %s", library.easy_strerror(rc));
  loaded.store(true, std::memory_order_release);
  return nullptr;
}

}  // namespace

Error LoadCurl() {
  // A function-local static is initialised once even under concurrent first calls, and the others
  // wait for it; a failure is kept too, so later calls do not try again.
  static const Error failure = load();
  return failure;
}

const CurlLibrary& Curl() {
  // Aborting here avoids handing out a table whose pointers may still be null.
  if (!loaded.load(std::memory_order_acquire)) std::abort();
  return library;
}

bool CurlLoaded() { return loaded.load(std::memory_order_acquire); }

}  // namespace base::http::internal
