// Which prompts a model provider's stream belonged to: each prompt request's
// interval of time, the streams that started inside it, and whether its outcome is
// already decided. The client fails a prompt whose stream reported a provider error
// while the prompt was still running. Bounded: closed intervals are pruned.
#pragma once

#include <cstdint>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "velmorrow/internal/acpclient/provider_event.h"

namespace velmorrow::internal::acpclient {

// Not safe for concurrent use; the client calls it under its state lock. Times are
// Unix milliseconds.
class providerTracker {
 public:
  // More intervals than this start a pruning, which keeps at most kPrunedTo of them
  // (open intervals are never pruned).
  static constexpr std::size_t kMaxIntervals = 128;
  static constexpr std::size_t kPrunedTo = 64;

  // Opens the prompt's interval at `nowMS`, or just after the last closed interval
  // when that ended later, so a prompt never overlaps one that closed before it.
  void Open(std::int64_t requestID, std::int64_t nowMS);
  // Closes the prompt's interval if it is open, at `nowMS` (never before its start).
  void Close(std::int64_t requestID, std::int64_t nowMS);
  // The prompt's outcome is decided (its response came, or its provider failure was
  // delivered); a later provider error leaves it alone.
  void MarkDecided(std::int64_t requestID) { decided_.insert(requestID); }
  bool Decided(std::int64_t requestID) const { return decided_.contains(requestID); }
  // The request is gone from the client's books.
  void Forget(std::int64_t requestID) { decided_.erase(requestID); }

  // A primary stream started: binds its key to every prompt whose interval holds
  // the event's time.
  void Bind(const ProviderEvent& started);
  // A provider error: the prompts bound to its key whose interval still exists and
  // held the error's time, each once, ascending.
  std::vector<std::int64_t> Matching(const ProviderEvent& error) const;

  std::size_t IntervalCount() const { return intervals_.size(); }
  bool HasInterval(std::int64_t requestID) const { return intervals_.contains(requestID); }

 private:
  struct interval {
    std::int64_t startedAtMS = 0;
    std::int64_t terminalAtMS = 0;  // 0: still open.
  };
  struct binding {
    std::int64_t requestID = 0;
    std::int64_t startedAtMS = 0;
  };

  void prune();

  std::map<std::int64_t, interval> intervals_;
  std::map<std::string, std::vector<binding>> bindings_;
  std::set<std::int64_t> decided_;
  std::int64_t lastEndMS_ = 0;
};

}  // namespace velmorrow::internal::acpclient
