// The in-flight table.
#include "mcpserve/protocol/inflight.h"

namespace mcpserve {

std::uint64_t InflightTable::Register(const std::string& key, base::CancelFunc cancel) {
  std::unique_lock lock(mu_);
  std::uint64_t registration = next_++;
  // A cancellation that arrived before this request is used up here: the key leaves both early
  // maps, its bytes are subtracted, and the call is cancelled outside the lock.
  if (auto it = early_.find(key); it != early_.end()) {
    earlyOrder_.erase(it->second);
    early_.erase(it);
    earlyBytes_ -= key.size();
    lock.unlock();
    cancel();
    return registration;
  }
  // insert_or_assign replaces a running entry that reuses the key, and the length is counted only
  // when the key is added, so runningKeySizes_ keeps one length per key in running_.
  auto [it, added] = running_.insert_or_assign(key, Running{registration, std::move(cancel)});
  if (added) runningKeySizes_.insert(key.size());
  return registration;
}

void InflightTable::Unregister(const std::string& key, std::uint64_t registration) {
  std::lock_guard lock(mu_);
  auto it = running_.find(key);
  // A stale registration, from a request whose key has since been reused, must not remove the
  // newer entry.
  if (it == running_.end() || it->second.registration != registration) return;
  runningKeySizes_.erase(runningKeySizes_.find(key.size()));
  running_.erase(it);
}

// The lengths are compared before any key is hashed: a client may send ids of megabytes, and
// hashing one costs more than everything else its cancellation does.
void InflightTable::Cancel(std::string_view key) {
  std::unique_lock lock(mu_);
  if (runningKeySizes_.contains(key.size())) {
    if (auto it = running_.find(key); it != running_.end()) {
      // The cancel function is copied before unlocking, since Unregister may erase the entry once
      // the lock is released.
      base::CancelFunc cancel = it->second.cancel;
      lock.unlock();
      cancel();
      return;
    }
  }
  // A key longer than the whole byte budget, or one already remembered, is not added again.
  if (key.size() > maxEarlyBytes_ || early_.contains(key)) return;
  std::uint64_t arrival = next_++;
  early_.emplace(std::string(key), arrival);
  earlyOrder_.emplace(arrival, std::string(key));
  earlyBytes_ += key.size();
  while (earlyOrder_.size() > maxEarly_ || earlyBytes_ > maxEarlyBytes_) forgetOldestEarly();
}

void InflightTable::forgetOldestEarly() {
  auto oldest = earlyOrder_.begin();
  earlyBytes_ -= oldest->second.size();
  early_.erase(oldest->second);
  earlyOrder_.erase(oldest);
}

std::size_t InflightTable::EarlyCount() const {
  std::lock_guard lock(mu_);
  return early_.size();
}

std::size_t InflightTable::EarlyBytes() const {
  std::lock_guard lock(mu_);
  return earlyBytes_;
}

}  // namespace mcpserve
