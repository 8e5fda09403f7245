/*
 * Maps each request id to its response and evicts ids in the order they were first stored, once
 * capacity is reached.
 */
#include "workercontrol/replay_cache.h"

#include <utility>

namespace workercontrol {

replayCache::replayCache(std::size_t capacity) : capacity_(capacity) {}

std::optional<cachedResponse> replayCache::find(const std::string& requestID) const {
  auto found = entries_.find(requestID);
  if (found == entries_.end()) return std::nullopt;
  return found->second;
}

void replayCache::store(const std::string& requestID, cachedResponse entry) {
  // Replacing an entry keeps the id's place in order_, so it is evicted as if it had been stored
  // when it first arrived.
  if (auto found = entries_.find(requestID); found != entries_.end()) {
    found->second = std::move(entry);
    return;
  }
  // With capacity 0 this empties the cache, and one entry is still stored.
  while (!order_.empty() && entries_.size() >= capacity_) {
    entries_.erase(order_.front());
    order_.pop_front();
  }
  entries_.emplace(requestID, std::move(entry));
  order_.push_back(requestID);
}

}  // namespace workercontrol
