// base::http::Client: HTTP and HTTPS requests over libcurl, with cancellation by
// context, reply size limits enforced while reading, redirects only when asked
// for, and connection reuse across requests.
#pragma once

#include <cstddef>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "base/concurrency/context.h"
#include "base/http/request.h"
#include "base/result.h"

namespace base::http {

namespace internal {
class HandlePool;
}

class Client {
 public:
  struct Options {
    // Transfer slots kept between requests, each with its idle connections;
    // about the number of requests expected at once.
    std::size_t MaxIdleHandles = 4;
  };

  Client();
  explicit Client(Options options);
  Client(const Client&) = delete;
  Client& operator=(const Client&) = delete;
  ~Client();

  // Sends the request and reads the reply. Any status is a Response, not a
  // failure; failures are: an invalid request (nothing sent), a transport
  // failure (libcurl's text), ctx.Err() once ctx ends (the transfer stops at
  // once), ErrTimeout, ReplyTooLargeError, the sink's own failure, and for
  // redirects ErrTooManyRedirects and ErrRedirectRefused. A failure after the
  // reply's status arrived is wrapped in BodyReadError.
  // Blocks; safe to call from many threads at once. The client must outlive
  // every call.
  Result<Response> Do(const Context& ctx, const Request& request);

 private:
  // Refuses a request that cannot be sent as it is: nothing is sent then.
  Error checkRequest(const Request& request);
  // Refuses a URL that is not an absolute http(s) one; parses only a URL other than
  // the last that passed.
  Error checkURL(const std::string& url);

  std::unique_ptr<internal::HandlePool> pool_;
  // The last URL that passed checkURL: most requests go to the same few URLs (every
  // idle poll to the same one), and parsing one costs more than the other checks
  // together.
  std::mutex checkedMu_;
  std::optional<std::string> checkedURL_;
};

}  // namespace base::http
