/*
 * Keeps one event log per session in a mutex-guarded map. Append stamps each event with a 1-based
 * "session_seq" equal to its position. Page returns a slice of the log after a given sequence,
 * plus a "seq.<n>" cursor naming the last sequence sent, so the next call continues from there.
 * Each log also carries the coverage and warnings attached to every page.
 */
#include "support/fake_backend/session_log_state.h"

#include <algorithm>
#include <charconv>

#include "base/sprintf.h"

namespace fakebackend {
namespace {

constexpr std::string_view kCursorPrefix = "seq.";

base::Result<std::int64_t> cursorSequence(std::string_view cursor) {
  // Accepts only "seq." followed by a decimal number that fills the rest of the cursor. "seq.5"
  // gives 5, while "seq.", "seq.5x" and "seq.-1" fail; the last parses but is rejected by the sign
  // check.
  std::int64_t sequence = -1;
  if (cursor.starts_with(kCursorPrefix)) {
    cursor.remove_prefix(kCursorPrefix.size());
    auto [end, ec] = std::from_chars(cursor.data(), cursor.data() + cursor.size(), sequence);
    if (ec == std::errc() && end == cursor.data() + cursor.size() && sequence >= 0) return sequence;
  }
  return base::Fail(base::Errorf("unknown cursor %q", cursor));
}

}  // namespace

std::int64_t SessionLogState::Append(const std::string& sessionID, nlohmann::json event) {
  std::lock_guard lock(mu_);
  // The first Append creates the log with the default coverage and no warnings.
  log& entry = logs_[sessionID];
  // The sequence is the log's new length, so events[i] carries i + 1. Any "session_seq" the caller
  // set is overwritten.
  auto sequence = static_cast<std::int64_t>(entry.events.size()) + 1;
  event["session_seq"] = sequence;
  entry.events.push_back(std::move(event));
  return sequence;
}

void SessionLogState::SetPageExtras(const std::string& sessionID, nlohmann::json coverage,
                                    nlohmann::json warnings) {
  std::lock_guard lock(mu_);
  // Also creates the log, so Has becomes true for a session that has no events yet.
  log& entry = logs_[sessionID];
  entry.coverage = std::move(coverage);
  entry.warnings = std::move(warnings);
}

bool SessionLogState::Has(const std::string& sessionID) const {
  std::lock_guard lock(mu_);
  return logs_.contains(sessionID);
}

base::Result<nlohmann::json> SessionLogState::Page(const std::string& sessionID,
                                                   std::int64_t afterSeq, const std::string& cursor,
                                                   std::size_t limit) const {
  // A cursor overrides afterSeq and is parsed before the lock is taken, so a bad cursor fails
  // before the session is even looked up.
  if (!cursor.empty()) afterSeq = TRY(cursorSequence(cursor));
  std::lock_guard lock(mu_);
  auto found = logs_.find(sessionID);
  if (found == logs_.end()) return base::Fail(base::Errorf("no log for session %q", sessionID));
  const log& entry = found->second;
  auto total = static_cast<std::int64_t>(entry.events.size());
  nlohmann::json events = nlohmann::json::array();
  // Because events[k] has sequence k + 1, afterSeq is also the index of the first event to send;
  // negatives start at 0. With five events, afterSeq 2 and limit 2, sequences 3 and 4 are sent,
  // has_more is true and next_cursor is "seq.4".
  std::int64_t last = std::max<std::int64_t>(afterSeq, 0);
  while (last < total && events.size() < limit)
    events.push_back(entry.events[static_cast<std::size_t>(last++)]);
  nlohmann::json page{{"events", events},
                      {"has_more", last < total},
                      {"snapshot", {{"session_seq", total}}},
                      {"coverage", entry.coverage},
                      {"warnings", entry.warnings}};
  // The cursor names the last sequence sent. A limit of 0 sends no events and returns a cursor at
  // the same position.
  if (last < total) page["next_cursor"] = std::string(kCursorPrefix) + std::to_string(last);
  return page;
}

}  // namespace fakebackend
