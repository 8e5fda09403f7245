// The records of one HTTP exchange: what to send (Request) and what came back
// (Response), as base::http::Client takes and returns them.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace base::http {

struct Header {
  std::string Name;
  std::string Value;
  bool operator==(const Header&) const = default;
};
// In the order sent or received; a name may repeat.
using HeaderList = std::vector<Header>;

// The value of the first header named `name` (compared without regard to case).
std::optional<std::string_view> FindHeader(const HeaderList& headers, std::string_view name);

// One part of a multipart/form-data body.
struct FormPart {
  std::string Name;
  std::string Data;
  std::string FileName;     // Sent as the part's filename when not empty.
  std::string ContentType;  // Sent as the part's Content-Type when not empty.
  bool operator==(const FormPart&) const = default;
};

struct MultipartForm {
  std::vector<FormPart> Parts;
  bool operator==(const MultipartForm&) const = default;
};

// Receives a successful reply's body piece by piece, in order. A failure aborts
// the transfer and becomes the request's failure. Runs on the calling thread.
using BodySink = std::function<Error(std::string_view chunk)>;

// Where a followed redirect may go. "The same origin" below is the same scheme, host
// and port, or its move to TLS: http to https on the same host, keeping the port or
// from the default port 80 to the default 443. An upgrade to another port is
// another server.
enum class RedirectPolicy {
  // Any http or https target, never from https to http. Origin-bound headers
  // (credentials, cookies) go along only to the same origin.
  AnyOrigin,
  // Only the same origin; any other target fails with ErrRedirectRefused before a
  // request is sent there. For requests whose URL, headers or body are meant for
  // one server only.
  SameOrigin,
};

constexpr std::int64_t kDefaultReplyLimit = 16 * 1024 * 1024;
constexpr std::int64_t kDefaultErrorBodyLimit = 8192;

struct Request {
  std::string Method = "GET";
  std::string URL;  // Absolute http or https URL.
  HeaderList Headers;
  // Sent as is. Without a Content-Type header none is added (libcurl's form
  // default is suppressed). Must be empty when Form is set.
  std::string Body;
  std::optional<MultipartForm> Form;
  // When set, a 2xx body goes here instead of Response::Body.
  BodySink Sink;
  // Covers the whole exchange, redirects included; zero means only the context
  // limits it.
  std::chrono::milliseconds Timeout{0};
  // Most bytes a 2xx body may have; one byte more fails the request with
  // ReplyTooLargeError. Zero allows only an empty body.
  std::int64_t ReplyLimit = kDefaultReplyLimit;
  // Instead of failing, a 2xx body longer than ReplyLimit is cut there and returned with
  // BodyTruncated set; the rest is not read. Only without a Sink.
  bool CutLongReply = false;
  // Bytes kept of any other reply's body; the rest is dropped without failing.
  std::int64_t ErrorBodyLimit = kDefaultErrorBodyLimit;
  // Redirects followed before failing with ErrTooManyRedirects. Zero returns a
  // 3xx reply as it is.
  int MaxRedirects = 0;
  RedirectPolicy Redirects = RedirectPolicy::AnyOrigin;
};

struct Response {
  int Status = 0;
  HeaderList Headers;
  // A 2xx body (empty when the request had a Sink), or up to ErrorBodyLimit bytes
  // of any other status's body.
  std::string Body;
  bool BodyTruncated = false;  // ErrorBodyLimit, or ReplyLimit with CutLongReply, cut the body.
  std::string URL;             // Where the reply came from, after redirects.
  bool operator==(const Response&) const = default;
};

}  // namespace base::http
