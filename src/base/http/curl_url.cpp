/*
 * Reads URLs with libcurl's URL API through the loaded table. parse loads libcurl, wraps a new
 * CURLU in a unique_ptr whose deleter calls url_cleanup, and sets the whole URL on it. part copies
 * one component out of libcurl-allocated text, which CurlText frees. ParseOrigin and
 * ResolveReference both start from parse and read parts from that same handle.
 */
#include "base/http/curl_url.h"

#include <algorithm>
#include <cctype>
#include <memory>

#include "base/http/curl_library.h"
#include "base/sprintf.h"

namespace base::http::internal {
namespace {

struct URLDeleter {
  void operator()(CURLU* url) const { Curl().url_cleanup(url); }
};
using URLHandle = std::unique_ptr<CURLU, URLDeleter>;

struct CurlText {
  char* text = nullptr;
  ~CurlText() { Curl().free(text); }
};

Result<URLHandle> parse(std::string_view url) {
  TRY(LoadCurl());
  URLHandle handle(Curl().url());
  // A null from url() is treated as allocation failure.
  if (!handle) return Fail(New("parse URL: out of memory"));
  // CURLU needs a terminated string; a NUL inside would silently cut the URL.
  if (url.find('\0') != std::string_view::npos) return Fail(New("parse URL: NUL byte in URL"));
  // The copy supplies the terminating NUL that a string_view need not have.
  std::string copy(url);
  if (CURLUcode rc = Curl().url_set(handle.get(), CURLUPART_URL, copy.c_str(), 0))
    return Fail(Errorf("parse URL: %s", Curl().url_strerror(rc)));
  return handle;
}

Result<std::string> part(CURLU* url, CURLUPart which, unsigned flags) {
  CurlText text;
  CURLUcode rc = Curl().url_get(url, which, &text.text, flags);
  // A missing host, port or scheme yields an empty string rather than an error, leaving the
  // decision to callers.
  if (rc == CURLUE_NO_HOST || rc == CURLUE_NO_PORT || rc == CURLUE_NO_SCHEME) return std::string();
  if (rc) return Fail(Errorf("parse URL: %s", Curl().url_strerror(rc)));
  return std::string(text.text);
}

std::string lower(std::string text) {
  std::transform(text.begin(), text.end(), text.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return text;
}

}  // namespace

Result<Origin> ParseOrigin(std::string_view url) {
  URLHandle handle = TRY(parse(url));
  Origin origin;
  origin.Scheme = lower(TRY(part(handle.get(), CURLUPART_SCHEME, 0)));
  if (origin.Scheme != "http" && origin.Scheme != "https")
    return Fail(Errorf("unsupported URL scheme %q", origin.Scheme));
  origin.Host = lower(TRY(part(handle.get(), CURLUPART_HOST, 0)));
  if (origin.Host.empty()) return Fail(New("parse URL: no host"));
  origin.Port = TRY(part(handle.get(), CURLUPART_PORT, CURLU_DEFAULT_PORT));
  return origin;
}

Result<std::string> ResolveReference(std::string_view base, std::string_view reference) {
  URLHandle handle = TRY(parse(base));
  if (reference.find('\0') != std::string_view::npos)
    return Fail(New("parse URL: NUL byte in URL"));
  std::string copy(reference);
  if (CURLUcode rc = Curl().url_set(handle.get(), CURLUPART_URL, copy.c_str(), 0))
    return Fail(Errorf("parse URL: %s", Curl().url_strerror(rc)));
  // Setting a null fragment clears it before the URL is read back.
  Curl().url_set(handle.get(), CURLUPART_FRAGMENT, nullptr, 0);
  return part(handle.get(), CURLUPART_URL, 0);
}

}  // namespace base::http::internal
