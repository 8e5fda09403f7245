// The running `tools/call` requests by key, and the keys whose cancellation arrived before
// their request did.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <string_view>
#include <unordered_map>

#include "base/concurrency/context.h"

namespace mcpserve {

// Safe from any thread. Cancel operations run on the caller's thread, never under the lock.
class InflightTable {
 public:
  // At most `maxEarly` early cancellations, of at most `maxEarlyBytes` of keys in all, are
  // remembered; beyond either the oldest are forgotten (and a key longer than all of it is
  // not kept), so a client cannot grow the table without bound however long its ids.
  explicit InflightTable(std::size_t maxEarly = 4096, std::size_t maxEarlyBytes = 1 << 20)
      : maxEarly_(maxEarly), maxEarlyBytes_(maxEarlyBytes) {}
  InflightTable(const InflightTable&) = delete;
  InflightTable& operator=(const InflightTable&) = delete;

  // Tracks a running call under `key`. When its cancellation came early, the call is
  // cancelled at once instead. Returns the registration to hand to Unregister.
  std::uint64_t Register(const std::string& key, base::CancelFunc cancel);
  // Forgets the registration; a later request that reused the key keeps its own.
  void Unregister(const std::string& key, std::uint64_t registration);
  // Cancels the running call with that key, or remembers the key for its request.
  void Cancel(std::string_view key);

  // How many early cancellations are remembered now, and their keys' bytes.
  std::size_t EarlyCount() const;
  std::size_t EarlyBytes() const;

 private:
  // Finds text keys by any view of the text, without a copy.
  struct KeyHash {
    using is_transparent = void;
    std::size_t operator()(std::string_view key) const {
      return std::hash<std::string_view>()(key);
    }
  };

  struct Running {
    std::uint64_t registration;
    base::CancelFunc cancel;
  };

  void forgetOldestEarly();  // Under mu_.

  const std::size_t maxEarly_;
  const std::size_t maxEarlyBytes_;
  mutable std::mutex mu_;
  std::uint64_t next_ = 1;
  std::unordered_map<std::string, Running, KeyHash, std::equal_to<>> running_;
  std::multiset<std::size_t> runningKeySizes_;  // The length of each key in running_.
  std::unordered_map<std::string, std::uint64_t, KeyHash, std::equal_to<>>
      early_;                                        // key -> arrival
  std::map<std::uint64_t, std::string> earlyOrder_;  // arrival number -> key
  std::size_t earlyBytes_ = 0;                       // Of the keys in early_.
};

}  // namespace mcpserve
