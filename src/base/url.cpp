/*
 * Wraps libcurl's URL parser: ParseURL loads libcurl, refuses texts it would misread, lets libcurl
 * split the rest and copies each part into a URL. ParseHTTPURL and ParseBaseURL then narrow that
 * result step by step. String rebuilds the text from the parts, and JoinURLPath changes only the
 * parsed Path.
 */
#include "base/url.h"

#include <memory>

#include "base/http/curl_library.h"
#include "base/path.h"
#include "base/sprintf.h"

namespace base {
namespace {

using http::internal::Curl;

struct CurlURLDeleter {
  // The handle is released through the same loaded library that allocated it.
  void operator()(CURLU* handle) const { Curl().url_cleanup(handle); }
};
using CurlURL = std::unique_ptr<CURLU, CurlURLDeleter>;

// One part of a parsed URL; nullopt when the URL has no such part.
std::optional<std::string> part(CURLU* handle, CURLUPart which) {
  char* value = nullptr;
  // Any url_get failure, an absent part included, reads as nullopt; the text it returns belongs to
  // libcurl, so it is copied and then freed with libcurl's free.
  if (Curl().url_get(handle, which, &value, 0) != CURLUE_OK || value == nullptr)
    return std::nullopt;
  std::string out(value);
  Curl().free(value);
  return out;
}

std::string lower(std::string text) {
  for (char& c : text)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return text;
}

// libcurl keeps user, password and login options apart; the URL form joins them.
std::optional<std::string> userInfo(CURLU* handle) {
  std::optional<std::string> user = part(handle, CURLUPART_USER);
  std::optional<std::string> password = part(handle, CURLUPART_PASSWORD);
  std::optional<std::string> options = part(handle, CURLUPART_OPTIONS);
  // One present part is enough: a password alone gives UserInfo ":secret", with an empty user.
  if (!user && !password && !options) return std::nullopt;
  std::string out = user.value_or("");
  // Options follow the user and come before the password: user "u", options "o" and password "p"
  // give "u;o:p".
  if (options) out += ";" + *options;
  if (password) out += ":" + *password;
  return out;
}

}  // namespace

std::string URL::String() const {
  std::string out = Scheme + "://";
  if (UserInfo) out += *UserInfo + "@";
  out += Host;
  if (!Port.empty()) out += ":" + Port;
  // A path not starting with "/" would run into the host or port, so a "/" is put between them; an
  // empty Path adds nothing.
  if (!Path.empty() && Path.front() != '/') out += '/';
  out += Path;
  if (!Query.empty()) out += "?" + Query;
  if (!Fragment.empty()) out += "#" + Fragment;
  return out;
}

Result<URL> ParseURL(std::string_view text) {
  // The library must be loaded before Curl() can hand out a handle.
  TRY(http::internal::LoadCurl());
  CurlURL handle(Curl().url());
  if (!handle) return Fail(New("parse URL: out of memory"));
  // libcurl reads a C string; an embedded zero byte would silently cut the URL.
  if (text.find('\0') != std::string_view::npos) return Fail(New("parse URL: embedded zero byte"));
  // libcurl reads "http:/h" and "http:///h" as host "h"; an authority must follow
  // exactly two slashes, as in the URL the user meant.
  std::size_t colon = text.find(':');
  if (colon == std::string_view::npos || text.substr(colon, 3) != "://" ||
      text.substr(colon + 3, 1) == "/")
    return Fail(New("parse URL: an authority must follow \"scheme://\""));
  // The copy ends in the zero byte that c_str needs and a string_view does not guarantee.
  std::string copy(text);
  CURLUcode code =
      Curl().url_set(handle.get(), CURLUPART_URL, copy.c_str(), CURLU_NON_SUPPORT_SCHEME);
  if (code != CURLUE_OK) return Fail(Errorf("parse URL: %s", Curl().url_strerror(code)));
  URL url;
  // Parts libcurl reports as absent become "", except the path, which becomes "/".
  url.Scheme = lower(part(handle.get(), CURLUPART_SCHEME).value_or(""));
  url.UserInfo = userInfo(handle.get());
  url.Host = part(handle.get(), CURLUPART_HOST).value_or("");
  url.Port = part(handle.get(), CURLUPART_PORT).value_or("");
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
  if (url.UserInfo || !url.Query.empty() || !url.Fragment.empty())
    return Fail(New("URL must not carry user information, a query or a fragment"));
  return url;
}

URL JoinURLPath(const URL& base, std::string_view requestPath) {
  URL out = base;
  std::string_view basePath = base.Path;
  // Dropping one "/" makes "/api/" and "/api" join alike: with request path "v1/items", both give
  // "/api/v1/items".
  if (!basePath.empty() && basePath.back() == '/') basePath.remove_suffix(1);
  out.Path = JoinPath({basePath, requestPath});
  // With base path "/" and request path "x", basePath becomes "" and the join can come back
  // without a leading slash; one is added here so the path stays absolute.
  if (out.Path.empty() || out.Path.front() != '/') out.Path = "/" + out.Path;
  return out;
}

}  // namespace base
