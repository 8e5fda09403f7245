// Collects one reply from libcurl's callbacks: its headers, and its body under
// the request's limits (into the sink for a 2xx reply, cut for any other).
#pragma once

#include <curl/curl.h>

#include <cstddef>
#include <cstdint>

#include "base/concurrency/context.h"
#include "base/http/request.h"

namespace base::http::internal {

class ReplyReader {
 public:
  ReplyReader(const Context& ctx, const Request& request, CURL* easy)
      : ctx_(ctx), request_(request), easy_(easy) {}
  ReplyReader(const ReplyReader&) = delete;
  ReplyReader& operator=(const ReplyReader&) = delete;

  // Points the easy handle's header, write and progress callbacks at this.
  void Install();

  // After the transfer: why it stopped early, when a callback stopped it (null
  // otherwise), and whether that stop was only a body's cut at its limit.
  Error StopReason() const { return stop_; }
  bool CutBody() const { return cut_; }
  // Whether the last header block has ended (its blank line was read).
  bool HeadersComplete() const { return headersComplete_; }

  Response& reply() { return reply_; }

 private:
  static size_t onHeader(char* data, size_t size, size_t count, void* reader);
  static size_t onBody(char* data, size_t size, size_t count, void* reader);
  static int onProgress(void* reader, curl_off_t, curl_off_t, curl_off_t, curl_off_t);

  bool header(std::string_view line);
  bool body(std::string_view chunk);
  bool successBody(std::string_view chunk);
  bool errorBody(std::string_view chunk);
  // Keeps the chunk up to `limit` bytes of body and stops the transfer.
  bool cutBody(std::string_view chunk, std::int64_t limit);

  const Context& ctx_;
  const Request& request_;
  CURL* easy_;
  Response reply_;
  std::int64_t received_ = 0;
  std::size_t headerBytes_ = 0;
  int bodyStatus_ = 0;  // Read from libcurl on the first body bytes.
  Error stop_;
  bool cut_ = false;
  bool headersComplete_ = false;
};

}  // namespace base::http::internal
