/*
 * Parses, checks and resolves URLs through libcurl's URL API, which is loaded by
 * http::internal::LoadCurl and reached through Curl(). Each handle is held by a CurlURL, so
 * url_cleanup runs on every return path. part copies each string libcurl allocates and frees the
 * original. ParseURL fills URL's fields from a handle, ParseHTTPURL and ParseBaseURL add stricter
 * checks on its result, and ResolveURLReference works on a handle alone. URL::String and
 * JoinURLPath work on the struct without libcurl.
 */
#include "base/text/url.h"

#include <memory>

#include "base/http/curl_library.h"
#include "base/sprintf.h"
#include "base/system/path.h"
#include "base/text/strings.h"

namespace base {
namespace {

using http::internal::Curl;

struct CurlURLDeleter {
  void operator()(CURLU* handle) const { Curl().url_cleanup(handle); }
};
using CurlURL = std::unique_ptr<CURLU, CurlURLDeleter>;

// One part of a parsed URL; nullopt when the URL has no such part.
std::optional<std::string> part(CURLU* handle, CURLUPart which) {
  char* value = nullptr;
  // A failing call and a null value both mean the part is absent, as for a URL without a port.
  if (Curl().url_get(handle, which, &value, 0) != CURLUE_OK || value == nullptr)
    return std::nullopt;
  std::string out(value);
  Curl().free(value);
  return out;
}

// libcurl keeps user, password and login options apart; the URL form joins them.
std::optional<std::string> userInfo(CURLU* handle) {
  std::optional<std::string> user = part(handle, CURLUPART_USER);
  std::optional<std::string> password = part(handle, CURLUPART_PASSWORD);
  std::optional<std::string> options = part(handle, CURLUPART_OPTIONS);
  if (!user && !password && !options) return std::nullopt;
  // The parts are joined as user;options:password, so "u", "o" and "p" give "u;o:p".
  std::string out = user.value_or("");
  if (options) out += ";" + *options;
  if (password) out += ":" + *password;
  return out;
}

// Sets the handle's URL (resolved against the one it holds, if any).
Error set(CURLU* handle, std::string_view text, unsigned flags) {
  // libcurl reads a C string; an embedded zero byte would silently cut the URL.
  if (text.find('\0') != std::string_view::npos) return New("parse URL: embedded zero byte");
  // The copy supplies the terminating zero that c_str() passes to libcurl.
  std::string copy(text);
  CURLUcode code = Curl().url_set(handle, CURLUPART_URL, copy.c_str(), flags);
  if (code != CURLUE_OK) return Errorf("parse URL: %s", Curl().url_strerror(code));
  return nullptr;
}

Result<CurlURL> parseHandle(std::string_view text, unsigned flags) {
  // Curl() must not be used before the library is loaded, so a load failure returns here.
  TRY(http::internal::LoadCurl());
  CurlURL handle(Curl().url());
  if (!handle) return Fail(New("parse URL: out of memory"));
  TRY(set(handle.get(), text, flags));
  return handle;
}

}  // namespace

std::string URL::String() const {
  std::string out = Scheme + "://";
  if (UserInfo) out += *UserInfo + "@";
  out += Host;
  if (!Port.empty()) out += ":" + Port;
  if (!Path.empty() && Path.front() != '/') out += '/';
  out += Path;
  if (!Query.empty()) out += "?" + Query;
  if (!Fragment.empty()) out += "#" + Fragment;
  return out;
}

Result<URL> ParseURL(std::string_view text) {
  // libcurl reads "http:/h" and "http:///h" as host "h"; an authority must follow
  // exactly two slashes, as in the URL the user meant.
  std::size_t colon = text.find(':');
  // The first colon is taken as the end of the scheme, so text with no colon fails too.
  if (colon == std::string_view::npos || text.substr(colon, 3) != "://" ||
      text.substr(colon + 3, 1) == "/")
    return Fail(New("parse URL: an authority must follow \"scheme://\""));
  // This flag makes libcurl accept schemes it does not itself support. ParseHTTPURL narrows the
  // schemes afterwards.
  CurlURL handle = TRY(parseHandle(text, CURLU_NON_SUPPORT_SCHEME));
  URL url;
  // The scheme is lowered so that "HTTP" passes the comparison in ParseHTTPURL.
  url.Scheme = LowerASCII(part(handle.get(), CURLUPART_SCHEME).value_or(""));
  url.UserInfo = userInfo(handle.get());
  url.Host = part(handle.get(), CURLUPART_HOST).value_or("");
  url.Port = part(handle.get(), CURLUPART_PORT).value_or("");
  // A URL with no path part gets "/".
  url.Path = part(handle.get(), CURLUPART_PATH).value_or("/");
  url.Query = part(handle.get(), CURLUPART_QUERY).value_or("");
  url.Fragment = part(handle.get(), CURLUPART_FRAGMENT).value_or("");
  return url;
}

Result<URL> ParseHTTPURL(std::string_view text) {
  URL url = TRY(ParseURL(text));
  if ((url.Scheme != "http" && url.Scheme != "https") || url.Host.empty())
    return Fail(New("URL is not an absolute HTTP(S) URL"));
  return url;
}

Result<URL> ParseBaseURL(std::string_view text) {
  URL url = TRY(ParseHTTPURL(text));
  // JoinURLPath copies every field of its base into the result, so any of these would be carried
  // into each joined URL.
  if (url.UserInfo || !url.Query.empty() || !url.Fragment.empty())
    return Fail(New("URL must not carry user information, a query or a fragment"));
  return url;
}

Result<std::string> ResolveURLReference(std::string_view base, std::string_view reference) {
  CurlURL handle = TRY(parseHandle(base, 0));
  // Setting the reference on a handle that already holds the base resolves it against that base.
  TRY(set(handle.get(), reference, 0));
  // Clearing the fragment means the resolved text never carries one. The call's return code is not
  // checked.
  Curl().url_set(handle.get(), CURLUPART_FRAGMENT, nullptr, 0);
  std::optional<std::string> resolved = part(handle.get(), CURLUPART_URL);
  if (!resolved) return Fail(New("parse URL: no URL"));
  return *resolved;
}

URL JoinURLPath(const URL& base, std::string_view requestPath) {
  URL out = base;
  std::string_view basePath = base.Path;
  // One trailing slash is dropped so that "/api/" and "/api" join the same way. A result without a
  // leading slash gets one below.
  if (!basePath.empty() && basePath.back() == '/') basePath.remove_suffix(1);
  out.Path = JoinPath({basePath, requestPath});
  if (out.Path.empty() || out.Path.front() != '/') out.Path = "/" + out.Path;
  return out;
}

}  // namespace base
