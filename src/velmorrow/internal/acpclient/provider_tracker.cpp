/*
 * Tracks each prompt's time interval so that a provider error seen in the agent's log can be
 * traced back to prompts. Open and Close maintain intervals_ and lastEndMS_. Bind links a stream's
 * correlation key to the intervals holding its start. Matching checks an error against those
 * links. prune drops the oldest closed intervals together with their decided marks and links.
 */
#include "velmorrow/internal/acpclient/provider_tracker.h"

#include <algorithm>

namespace velmorrow::internal::acpclient {

void providerTracker::Open(std::int64_t requestID, std::int64_t nowMS) {
  // With lastEndMS_=1000, nowMS=990 starts at 1001, and nowMS=1200 starts at 1200.
  std::int64_t startedAtMS = lastEndMS_ < nowMS ? nowMS : lastEndMS_ + 1;
  intervals_[requestID] = interval{startedAtMS, 0};
}

void providerTracker::Close(std::int64_t requestID, std::int64_t nowMS) {
  auto found = intervals_.find(requestID);
  // Unknown or already closed: a second Close (after an answer, then finishPrompt) keeps the first
  // end time.
  if (found == intervals_.end() || found->second.terminalAtMS != 0) return;
  found->second.terminalAtMS = std::max(found->second.startedAtMS, nowMS);
  lastEndMS_ = std::max(lastEndMS_, found->second.terminalAtMS);
  prune();
}

void providerTracker::Bind(const ProviderEvent& started) {
  std::vector<binding>& bound = bindings_[started.CorrelationKey];
  // The map iterates by ascending request id.
  for (const auto& [requestID, span] : intervals_) {
    bool open = span.terminalAtMS == 0;
    if (span.startedAtMS <= started.EmittedAtMS &&
        (open || started.EmittedAtMS <= span.terminalAtMS))
      bound.push_back(binding{requestID, started.EmittedAtMS});
  }
  // Drops a key only when it is new and bound nothing, so bindings_ holds no empty lists.
  if (bound.empty()) bindings_.erase(started.CorrelationKey);
}

std::vector<std::int64_t> providerTracker::Matching(const ProviderEvent& error) const {
  auto bound = bindings_.find(error.CorrelationKey);
  if (bound == bindings_.end()) return {};
  std::set<std::int64_t> matched;
  for (const binding& link : bound->second) {
    auto span = intervals_.find(link.requestID);
    if (span == intervals_.end()) continue;
    bool open = span->second.terminalAtMS == 0;
    // The error must come no earlier than both the stream's start and the interval's start.
    if (error.EmittedAtMS >= link.startedAtMS && error.EmittedAtMS >= span->second.startedAtMS &&
        (open || error.EmittedAtMS <= span->second.terminalAtMS))
      matched.insert(link.requestID);
  }
  return {matched.begin(), matched.end()};
}

// Oldest ends go first; open intervals stay whatever their number.
void providerTracker::prune() {
  if (intervals_.size() <= kMaxIntervals) return;
  std::vector<std::pair<std::int64_t, std::int64_t>> closed;  // (terminalAtMS, id)
  for (const auto& [requestID, span] : intervals_)
    if (span.terminalAtMS != 0) closed.emplace_back(span.terminalAtMS, requestID);
  std::sort(closed.begin(), closed.end());
  // With 130 intervals of which 100 are closed, 66 are dropped and 64 remain; with only 10 closed,
  // those 10 go and 120 remain.
  std::size_t discard = std::min(intervals_.size() - kPrunedTo, closed.size());
  std::set<std::int64_t> discarded;
  for (std::size_t i = 0; i < discard; ++i) {
    discarded.insert(closed[i].second);
    intervals_.erase(closed[i].second);
    decided_.erase(closed[i].second);
  }
  for (auto it = bindings_.begin(); it != bindings_.end();) {
    std::erase_if(it->second,
                  [&discarded](const binding& link) { return discarded.contains(link.requestID); });
    it = it->second.empty() ? bindings_.erase(it) : std::next(it);
  }
}

}  // namespace velmorrow::internal::acpclient
