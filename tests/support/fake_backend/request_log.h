// The fake backend's record of the requests it received, in arrival order.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "base/http/request.h"
#include "base/text/time.h"

namespace fakebackend {

struct RecordedRequest {
  std::string Method;
  std::string Target;  // As sent: escaped path and query.
  std::string Path;    // The escaped path, without the query.
  std::string Query;   // Without "?"; empty when none.
  base::http::HeaderList Headers;
  std::string Body;
  base::Time ReceivedAt{};  // When the server read it, before any answer.
  // When its route had made the answer, just before the server wrote it; unset while
  // the answer is being made.
  std::optional<base::Time> AnsweredAt;

  // The first header of that name (any case); empty when absent.
  std::string Header(std::string_view name) const;
  bool HasHeader(std::string_view name) const;
  // {"method","target","headers":{name:value},"body","received_at"}; the body as
  // text, the time in Unix seconds (a number).
  nlohmann::json ToJSON() const;
};

// Safe for the server's threads and the test's thread at once.
class RequestLog {
 public:
  // Returns the request's serial number, for Answered.
  std::uint64_t Add(RecordedRequest request);
  // Sets AnsweredAt of the request Add numbered `serial`, unless Clear took it.
  void Answered(std::uint64_t serial, base::Time at);
  std::vector<RecordedRequest> All() const;
  // Those with this method ("" for any) and escaped path.
  std::vector<RecordedRequest> Matching(std::string_view method, std::string_view path) const;
  // Blocks until `count` requests match as Matching does; false after `timeout` (a bound
  // against a hung test, not a timing assertion).
  bool WaitForMatching(std::string_view method, std::string_view path, std::size_t count,
                       std::chrono::milliseconds timeout = std::chrono::seconds(30)) const;
  // Blocks until a request for which `match` is true has arrived (one that came before
  // the call counts) and returns the first; nullopt after `timeout`, a bound as above.
  // `match` runs under the log's lock and must not call into the log.
  std::optional<RecordedRequest> WaitForFirst(
      const std::function<bool(const RecordedRequest&)>& match,
      std::chrono::milliseconds timeout) const;
  std::size_t Size() const;
  void Clear();

 private:
  std::size_t countMatching(std::string_view method, std::string_view path) const;  // Under mu_.

  mutable std::mutex mu_;
  mutable std::condition_variable added_;
  std::vector<RecordedRequest> requests_;
  std::uint64_t firstSerial_ = 0;  // The serial number of requests_[0].
};

}  // namespace fakebackend
