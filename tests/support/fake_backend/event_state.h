// The fake backend's per-session event logs: events kept by (epoch, sequence),
// batches deduplicated by identity, numbering conflicts and stale epochs answered as
// the backend answers them.
#pragma once

#include <cstdint>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

namespace fakebackend {

// Safe for the server's threads and the test's thread at once.
class EventState {
 public:
  struct Reply {
    int Status = 200;
    nlohmann::json Body{};
  };

  // The session's log starts (or restarts, its history cleared) at this epoch with
  // latestSeq events already in it. A session never set takes epoch 0, none in it.
  void SetLog(const std::string& sessionID, std::int64_t epoch, std::int64_t latestSeq);

  // POST /worker/sessions/{sid}/events. A batch id already accepted: 200 again,
  // nothing stored. An epoch below the log's: 409 "session history was cleared;
  // stale event batch". A first sequence the log already holds: 409
  // "session_event_conflict" with the log's epoch and latest sequence. A malformed
  // body, one naming another session, or one whose events are not one object each
  // numbered from "first_seq" to "last_seq" in order: 422. Otherwise the events are kept.
  Reply Append(const std::string& sessionID, const std::string& body);
  // An event another writer adds to the session's log (the backend itself, say): kept
  // at the number after the log's latest in its epoch, so that the worker's next batch
  // numbered from there meets a numbering conflict. Returns that number.
  std::int64_t AppendOwn(const std::string& sessionID, nlohmann::json event);
  // Appends the batches (parsed bodies, as Append takes them) all or none: the first
  // refusal is returned and nothing is kept; nullopt when all were taken.
  std::optional<Reply> AppendAll(const std::string& sessionID,
                                 const std::vector<nlohmann::json>& batches);

  // The session's kept events of its current epoch, in sequence order.
  std::vector<nlohmann::json> Events(const std::string& sessionID) const;
  // The identities of the batches accepted for the session, in order.
  std::vector<std::string> Batches(const std::string& sessionID) const;
  // The sequences of each accepted batch, and of each event another writer added, in
  // order: {first, last}.
  std::vector<std::pair<std::int64_t, std::int64_t>> BatchRanges(
      const std::string& sessionID) const;

  nlohmann::json ToJSON() const;

 private:
  struct log {
    std::int64_t epoch = 0;
    std::int64_t latest = 0;
    std::map<std::pair<std::int64_t, std::int64_t>, nlohmann::json> events;
    std::vector<std::string> batches;
    std::vector<std::pair<std::int64_t, std::int64_t>> ranges;
    std::set<std::string> accepted;
  };
  static Reply apply(log& target, const std::string& sessionID, const nlohmann::json& batch);

  mutable std::mutex mu_;
  std::map<std::string, log> logs_;
};

}  // namespace fakebackend
