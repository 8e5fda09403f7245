// The replay cache: the response first sent for each handled request id, so that a
// Manager retrying a request gets the very same bytes instead of a second run.
#pragma once

#include <cstddef>
#include <deque>
#include <optional>
#include <string>
#include <unordered_map>

namespace workercontrol {

struct cachedResponse {
  std::string fingerprint;  // Of the request that produced the response.
  std::string response;     // Exactly as first sent, without the newline.
  bool operator==(const cachedResponse&) const = default;
};

// Holds at most `capacity` entries, evicting the oldest to make room. Not safe for
// concurrent use: the server guards it with its lock.
class replayCache {
 public:
  explicit replayCache(std::size_t capacity);

  std::optional<cachedResponse> find(const std::string& requestID) const;
  // Stores the entry under requestID, replacing an entry of the same id.
  void store(const std::string& requestID, cachedResponse entry);
  std::size_t size() const { return entries_.size(); }

 private:
  std::size_t capacity_;
  std::unordered_map<std::string, cachedResponse> entries_;
  std::deque<std::string> order_;  // Request ids, oldest first.
};

}  // namespace workercontrol
