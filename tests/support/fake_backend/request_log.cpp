/*
 * Keeps every request the fake server receives in a mutex-guarded vector, in arrival order. Add
 * numbers each one with a serial so the server can later stamp its answer time through Answered.
 * Tests read copies through All, Matching and Size, or block on the condition variable, which Add
 * signals, until enough matching requests have arrived. Clear drops the entries but advances the
 * serial base, so a serial issued before Clear no longer reaches any request.
 */
#include "support/fake_backend/request_log.h"

#include <algorithm>

#include <nlohmann/json.hpp>

namespace fakebackend {

std::string RecordedRequest::Header(std::string_view name) const {
  std::optional<std::string_view> value = base::http::FindHeader(Headers, name);
  return value ? std::string(*value) : std::string();
}

bool RecordedRequest::HasHeader(std::string_view name) const {
  return base::http::FindHeader(Headers, name).has_value();
}

nlohmann::json RecordedRequest::ToJSON() const {
  nlohmann::json headers = nlohmann::json::object();
  // Duplicate names collapse here: a later header overwrites an earlier one, whereas Header
  // returns the first. Names that differ only in case stay separate keys.
  for (const base::http::Header& header : Headers) headers[header.Name] = header.Value;
  return {{"method", Method},
          {"target", Target},
          {"headers", headers},
          {"body", Body},
          {"received_at", base::UnixSeconds(ReceivedAt)}};
}

namespace {

bool matches(const RecordedRequest& request, std::string_view method, std::string_view path) {
  // An empty method matches any. The path must equal the escaped path exactly, with the query
  // excluded.
  return (method.empty() || request.Method == method) && request.Path == path;
}

}  // namespace

std::uint64_t RequestLog::Add(RecordedRequest request) {
  std::lock_guard lock(mu_);
  requests_.push_back(std::move(request));
  added_.notify_all();
  // The serial is the base plus the new index. After Clear has dropped three requests the base is
  // 3, so the next Add returns 3.
  return firstSerial_ + requests_.size() - 1;
}

void RequestLog::Answered(std::uint64_t serial, base::Time at) {
  std::lock_guard lock(mu_);
  // Checking the lower bound first keeps the unsigned subtraction from wrapping for a serial that
  // Clear already took.
  if (serial >= firstSerial_ && serial - firstSerial_ < requests_.size())
    requests_[serial - firstSerial_].AnsweredAt = at;
}

std::vector<RecordedRequest> RequestLog::All() const {
  std::lock_guard lock(mu_);
  return requests_;
}

std::vector<RecordedRequest> RequestLog::Matching(std::string_view method,
                                                  std::string_view path) const {
  std::lock_guard lock(mu_);
  std::vector<RecordedRequest> matching;
  for (const RecordedRequest& request : requests_)
    if (matches(request, method, path)) matching.push_back(request);
  return matching;
}

std::size_t RequestLog::countMatching(std::string_view method, std::string_view path) const {
  // Takes no lock because its only caller is the wait predicate, which runs with mu_ held.
  return static_cast<std::size_t>(std::ranges::count_if(
      requests_, [&](const RecordedRequest& request) { return matches(request, method, path); }));
}

bool RequestLog::WaitForMatching(std::string_view method, std::string_view path, std::size_t count,
                                 std::chrono::milliseconds timeout) const {
  std::unique_lock lock(mu_);
  // The predicate is checked before any waiting, so requests already logged count. On timeout, the
  // predicate's last result is returned.
  return added_.wait_for(lock, timeout, [&] { return countMatching(method, path) >= count; });
}

std::optional<RecordedRequest> RequestLog::WaitForFirst(
    const std::function<bool(const RecordedRequest&)>& match,
    std::chrono::milliseconds timeout) const {
  std::unique_lock lock(mu_);
  auto first = requests_.end();
  auto found = [&] {
    // Each wake rescans from the start, so the earliest match wins. The iterator stays valid for
    // the copy below because the lock is still held when wait_for returns.
    first = std::ranges::find_if(requests_, match);
    return first != requests_.end();
  };
  if (!added_.wait_for(lock, timeout, found)) return std::nullopt;
  return *first;
}

std::size_t RequestLog::Size() const {
  std::lock_guard lock(mu_);
  return requests_.size();
}

void RequestLog::Clear() {
  std::lock_guard lock(mu_);
  firstSerial_ += requests_.size();
  requests_.clear();
}

}  // namespace fakebackend
