#include "support/fake_backend/request_log.h"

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
  for (const base::http::Header& header : Headers) headers[header.Name] = header.Value;
  return {{"method", Method}, {"target", Target}, {"headers", headers}, {"body", Body}};
}

void RequestLog::Add(RecordedRequest request) {
  std::lock_guard lock(mu_);
  requests_.push_back(std::move(request));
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
    if ((method.empty() || request.Method == method) && request.Path == path)
      matching.push_back(request);
  return matching;
}

std::size_t RequestLog::Size() const {
  std::lock_guard lock(mu_);
  return requests_.size();
}

void RequestLog::Clear() {
  std::lock_guard lock(mu_);
  requests_.clear();
}

}  // namespace fakebackend
