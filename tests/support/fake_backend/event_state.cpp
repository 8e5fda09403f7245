/*
 * Keeps an event log per session and answers event batch appends from the worker, plus events the
 * backend adds itself. Each log holds its epoch, its latest sequence, the events keyed by (epoch,
 * sequence), and the accepted batch ids and ranges. Append and AppendAll both go through apply,
 * which validates a batch, replays a known batch id, and refuses stale epochs and taken sequences.
 * Every public method holds mu_, and the readers return copies of the log's state.
 */
#include "support/fake_backend/event_state.h"

#include "base/json/reader.h"
#include "support/fake_backend/route_table.h"

namespace fakebackend {
namespace {

EventState::Reply invalid(std::string_view detail) {
  return {422, ErrorEnvelope("invalid_event_batch", detail)};
}

// Whether the batch's events are one object each, numbered from its first sequence to its
// last in order.
bool inBatchOrder(const nlohmann::json& batch) {
  // A missing first_seq counts as 0, and an event without session_seq reads as -1 and fails. With
  // first_seq 5, the events must carry 5, 6 and 7, and last_seq must be 7.
  const std::int64_t first = batch.value("first_seq", std::int64_t{0});
  std::int64_t expected = first;
  for (const nlohmann::json& event : batch["events"])
    if (!event.is_object() || event.value("session_seq", std::int64_t{-1}) != expected++)
      return false;
  return batch.value("last_seq", std::int64_t{-1}) == expected - 1;
}

}  // namespace

void EventState::SetLog(const std::string& sessionID, std::int64_t epoch, std::int64_t latestSeq) {
  std::lock_guard lock(mu_);
  // Only the epoch and latest sequence change. Kept events, batch ids and ranges stay, and Events
  // hides events of other epochs by filtering on the epoch.
  log& found = logs_[sessionID];
  found.epoch = epoch;
  found.latest = latestSeq;
}

EventState::Reply EventState::Append(const std::string& sessionID, const std::string& body) {
  auto parsed = base::json::Parse(body);
  if (!parsed || !parsed->is_object()) return invalid("body must be a JSON object");
  std::lock_guard lock(mu_);
  return apply(logs_[sessionID], sessionID, *parsed);
}

std::int64_t EventState::AppendOwn(const std::string& sessionID, nlohmann::json event) {
  std::lock_guard lock(mu_);
  log& found = logs_[sessionID];
  // The number comes from the log's latest, not from any batch: with latest 4 this event gets 5,
  // so a worker batch starting at 5 then meets the numbering conflict. The event is not added to
  // batches or accepted ids.
  const std::int64_t sequence = ++found.latest;
  event["session_seq"] = sequence;
  found.events[{found.epoch, sequence}] = std::move(event);
  found.ranges.emplace_back(sequence, sequence);
  return sequence;
}

std::optional<EventState::Reply> EventState::AppendAll(const std::string& sessionID,
                                                       const std::vector<nlohmann::json>& batches) {
  std::lock_guard lock(mu_);
  // The batches are applied to a copy, so a refusal part-way leaves the stored log untouched.
  // Later batches in the same call still see ids accepted by earlier ones.
  log changed = logs_[sessionID];
  for (const nlohmann::json& batch : batches) {
    Reply reply = apply(changed, sessionID, batch);
    if (reply.Status != 200) return reply;
  }
  logs_[sessionID] = std::move(changed);
  return std::nullopt;
}

EventState::Reply EventState::apply(log& found, const std::string& sessionID,
                                    const nlohmann::json& batch) {
  if (!batch.is_object() || !batch.contains("batch_id") || !batch["batch_id"].is_string() ||
      !batch.contains("events") || !batch["events"].is_array() || batch["events"].empty() ||
      batch.value("session_id", "") != sessionID)
    return invalid("malformed batch");
  if (!inBatchOrder(batch)) return invalid("events must be one object per event, in batch order");
  const std::string id = batch["batch_id"].get<std::string>();
  // The replay check runs before the epoch and sequence checks, so a resent batch gets 200 even
  // after the log has moved on.
  if (found.accepted.contains(id)) return {200, nlohmann::json::object()};
  const std::int64_t epoch = batch.value("log_epoch", std::int64_t{-1});
  const std::int64_t first = batch.value("first_seq", std::int64_t{0});
  if (epoch < found.epoch)
    return {409, ErrorEnvelope("", "session history was cleared; stale event batch")};
  // With epoch 1 and latest 4, a batch at epoch 1 starting at 5 is kept, and one starting at 4
  // gets this 409. A higher epoch skips the check and replaces the log's epoch, so its numbering
  // may restart anywhere.
  if (epoch == found.epoch && first <= found.latest) {
    nlohmann::json conflict = ErrorEnvelope("session_event_conflict", "sequence already taken");
    conflict["log_epoch"] = found.epoch;
    conflict["latest_seq"] = found.latest;
    return {409, conflict};
  }
  found.epoch = epoch;
  for (const nlohmann::json& event : batch["events"])
    found.events[{epoch, event.value("session_seq", std::int64_t{0})}] = event;
  // The latest sequence follows the batch's last_seq, which inBatchOrder has already tied to its
  // events.
  found.latest = batch.value("last_seq", first);
  found.batches.push_back(id);
  found.ranges.emplace_back(first, found.latest);
  found.accepted.insert(id);
  return {200, nlohmann::json::object()};
}

std::vector<nlohmann::json> EventState::Events(const std::string& sessionID) const {
  std::lock_guard lock(mu_);
  std::vector<nlohmann::json> events;
  auto found = logs_.find(sessionID);
  if (found == logs_.end()) return events;
  // The map is ordered by (epoch, sequence), so filtering on the current epoch yields that epoch's
  // events in sequence order.
  for (const auto& [key, event] : found->second.events)
    if (key.first == found->second.epoch) events.push_back(event);
  return events;
}

std::vector<std::string> EventState::Batches(const std::string& sessionID) const {
  std::lock_guard lock(mu_);
  auto found = logs_.find(sessionID);
  return found == logs_.end() ? std::vector<std::string>{} : found->second.batches;
}

std::vector<std::pair<std::int64_t, std::int64_t>> EventState::BatchRanges(
    const std::string& sessionID) const {
  std::lock_guard lock(mu_);
  auto found = logs_.find(sessionID);
  if (found == logs_.end()) return {};
  return found->second.ranges;
}

nlohmann::json EventState::ToJSON() const {
  std::lock_guard lock(mu_);
  nlohmann::json all = nlohmann::json::object();
  // The snapshot leaves out events and ranges; Events and BatchRanges read those.
  for (const auto& [session, found] : logs_)
    all[session] = {
        {"log_epoch", found.epoch}, {"latest_seq", found.latest}, {"batches", found.batches}};
  return all;
}

}  // namespace fakebackend
