// The running `tools/call` requests by key, and the keys whose cancellation arrived before
// their request did.
#pragma once

#include <cstddef>
#include <cstdint>
#include <map>
#include <mutex>
#include <string>
#include <unordered_map>

#include "base/context.h"

namespace mcpserve {

// Safe from any thread. Cancel operations run on the caller's thread, never under the lock.
class InflightTable {
 public:
  // At most `maxEarly` early cancellations are remembered; beyond that the oldest is
  // forgotten, so a client cannot grow the table without bound.
  explicit InflightTable(std::size_t maxEarly = 4096) : maxEarly_(maxEarly) {}
  InflightTable(const InflightTable&) = delete;
  InflightTable& operator=(const InflightTable&) = delete;

  // Tracks a running call under `key`. When its cancellation came early, the call is
  // cancelled at once instead. Returns the registration to hand to Unregister.
  std::uint64_t Register(const std::string& key, base::CancelFunc cancel);
  // Forgets the registration; a later request that reused the key keeps its own.
  void Unregister(const std::string& key, std::uint64_t registration);
  // Cancels the running call with that key, or remembers the key for its request.
  void Cancel(const std::string& key);

  // How many early cancellations are remembered now.
  std::size_t EarlyCount() const;

 private:
  struct Running {
    std::uint64_t registration;
    base::CancelFunc cancel;
  };

  const std::size_t maxEarly_;
  mutable std::mutex mu_;
  std::uint64_t next_ = 1;
  std::unordered_map<std::string, Running> running_;
  std::unordered_map<std::string, std::uint64_t> early_;  // key -> arrival number
  std::map<std::uint64_t, std::string> earlyOrder_;       // arrival number -> key
};

}  // namespace mcpserve
