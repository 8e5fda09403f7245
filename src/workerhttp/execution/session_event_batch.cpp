#include "workerhttp/execution/session_event_batch.h"

#include <map>

#include "base/json/reader.h"
#include "base/json/writer.h"
#include "base/system/hash.h"

namespace workerhttp {
namespace {

namespace json = base::json;

constexpr std::int64_t kBatchSchemaVersion = 1;

// An event's members as its canonical bytes (SessionEvent::ToJSON) hold them: each the
// exact text of its value, empty when the member is left out.
struct canonicalMembers {
  std::string_view Actor;
  std::string_view EventAt;
  std::string_view Type;
  std::string_view Text;
  std::string_view ToolName;
  std::string_view Status;
  std::string_view Payload;  // Left out unless it is a non-empty object (hasPayload).
};

base::Result<canonicalMembers> membersOf(const encodedSessionEvent& event) {
  canonicalMembers members;
  const std::pair<std::string_view, std::string_view canonicalMembers::*> kNames[] = {
      {"actor", &canonicalMembers::Actor},        {"event_ts", &canonicalMembers::EventAt},
      {"event_type", &canonicalMembers::Type},    {"text", &canonicalMembers::Text},
      {"tool_name", &canonicalMembers::ToolName}, {"status", &canonicalMembers::Status},
      {"payload", &canonicalMembers::Payload},
  };
  // The bytes are the writer's own, so they need no check.
  for (const auto& [key, value] : TRY(json::CheckedRawMemberViews(event.Bytes())))
    for (const auto& [name, member] : kNames)
      if (key == name) members.*member = value;
  return members;
}

// A member the writer always writes: its text, or "" for one the canonical bytes leave
// out.
json::Writer& textOr(json::Writer& writer, std::string_view text) {
  return text.empty() ? writer.String("") : writer.Raw(text);
}

// One event as the backend's event route takes it, members in key order. Its own members
// are copied as their canonical bytes hold them: nothing is decoded, so a batch costs
// what its bytes do.
base::Error writeWireEvent(json::Writer& writer, const journalSessionEvent& queued) {
  const canonicalMembers members = TRY(membersOf(queued.Event));
  writer.BeginObject();
  textOr(writer.Key("actor"), members.Actor);
  writer.Key("batch_id").String(queued.BatchID);
  textOr(writer.Key("event_ts"), members.EventAt);
  textOr(writer.Key("event_type"), members.Type);
  if (!members.Payload.empty()) writer.Key("payload").Raw(members.Payload);
  writer.Key("schema_version").Int(kBatchSchemaVersion);
  writer.Key("session_seq").Int(queued.SessionSeq);
  if (!members.Status.empty()) writer.Key("status").Raw(members.Status);
  writer.Key("stream_id").String("main");
  writer.Key("stream_kind").String("main");
  writer.Key("stream_seq").Int(queued.SessionSeq);
  if (!members.Text.empty()) writer.Key("text").Raw(members.Text);
  if (!members.ToolName.empty()) writer.Key("tool_name").Raw(members.ToolName);
  writer.EndObject();
  return nullptr;
}

std::string hashID(std::string_view bytes) {
  return "worker-" + base::SHA256Hex(bytes).substr(0, 32);
}

bool considered(std::string_view filter, const journalSessionEvent& event) {
  return filter.empty() || filter == "*" || filter == event.SessionID;
}

bool heldBack(const sessionEventHolds& holds, const journalSessionEvent& event) {
  auto hold = holds.find(event.SessionID);
  return hold != holds.end() && event.Sequence > hold->second;
}

// The session of the first due event, or "" when none is due.
std::string dueSession(const journalQueue<journalSessionEvent>& pending, std::string_view filter,
                       std::int64_t now, const sessionEventHolds& holds, bool dueOnly) {
  std::map<std::string, std::size_t> counts;
  for (const journalSessionEvent& event : pending) {
    if (!considered(filter, event) || heldBack(holds, event)) continue;
    const std::size_t count = ++counts[event.SessionID];
    const bool everything = !dueOnly && (filter == "*" || filter == event.SessionID);
    if (everything || event.SendAfter <= now || count >= kMaxBatchEvents) return event.SessionID;
  }
  return {};
}

// An event's share of a batch's size limit: its canonical JSON plus 512 bytes.
std::size_t accountedSize(const journalSessionEvent& event) {
  return event.Event.Bytes().size() + 512;
}

// Whether an open batch of `taken` events and `bytes` accounted size is full before an
// event of `size` more.
bool batchIsFull(std::size_t taken, std::size_t bytes, std::size_t size) {
  return taken != 0 && (taken >= kMaxBatchEvents || bytes + size > kMaxBatchBytes);
}

// Gives the events one shared identity (a single event keeps its own) and seals them.
void sealBatch(const std::vector<journalSessionEvent*>& members) {
  std::vector<std::string> ids;
  for (const journalSessionEvent* event : members) ids.push_back(event->BatchID);
  const std::string id = ids.size() == 1 ? ids.front() : coalescedBatchID(ids);
  for (journalSessionEvent* event : members) {
    event->BatchID = id;
    event->SendAfter = 0;
  }
}

// Cuts `run` into batches as large as an open batch may grow and seals each but the
// last, whose members it returns unsealed (none for an empty run).
std::vector<journalSessionEvent*> sealAllButLastBatch(
    const std::vector<journalSessionEvent*>& run) {
  std::vector<journalSessionEvent*> members;
  std::size_t bytes = 0;
  for (journalSessionEvent* event : run) {
    const std::size_t size = accountedSize(*event);
    if (batchIsFull(members.size(), bytes, size)) {
      sealBatch(members);
      members.clear();
      bytes = 0;
    }
    members.push_back(event);
    bytes += size;
  }
  return members;
}

}  // namespace

std::string sessionEventBatchID(const journalSessionEvent& event) {
  json::Writer writer;
  writer.BeginObject();
  writer.Key("session_id").String(event.SessionID);
  writer.Key("log_epoch").Int(event.LogEpoch);
  writer.Key("session_seq").Int(event.SessionSeq);
  writer.Key("event").Raw(event.Event.Bytes());
  writer.EndObject();
  return hashID(writer.Bytes());
}

std::string coalescedBatchID(const std::vector<std::string>& memberIDs) {
  std::string joined;
  for (const std::string& id : memberIDs) joined += id;
  return hashID(joined);
}

sessionEventBatch nextSessionEventBatch(journalQueue<journalSessionEvent>& pending,
                                        std::string_view filter, std::int64_t nowUnixNanos,
                                        const sessionEventHolds& holds, bool dueOnly) {
  const std::string session = dueSession(pending, filter, nowUnixNanos, holds, dueOnly);
  if (session.empty()) return {};
  std::vector<std::size_t> taken;
  std::size_t bytes = 0;
  const journalSessionEvent* head = nullptr;
  for (std::size_t i = 0; i < pending.size(); ++i) {
    const journalSessionEvent& event = pending[i];
    if (event.SessionID != session) continue;
    if (heldBack(holds, event)) break;
    if (head == nullptr) head = &event;
    const bool sealedHead = head->SendAfter == 0;
    if (event.LogEpoch != head->LogEpoch ||
        event.SessionSeq != head->SessionSeq + static_cast<std::int64_t>(taken.size()))
      break;
    if (sealedHead && event.BatchID != head->BatchID) break;
    if (!sealedHead) {
      if (event.SendAfter == 0) break;
      const std::size_t size = accountedSize(event);
      if (batchIsFull(taken.size(), bytes, size)) break;
      bytes += size;
    }
    taken.push_back(i);
  }
  sessionEventBatch batch;
  if (pending[taken.front()].SendAfter != 0) {
    batch.SealedNow = true;
    std::vector<journalSessionEvent*> members;
    for (std::size_t i : taken) members.push_back(&pending.Change(i));
    sealBatch(members);
  }
  for (std::size_t i : taken) batch.Events.push_back(pending[i]);
  return batch;
}

void sealInFullBatches(const std::vector<journalSessionEvent*>& run) {
  const std::vector<journalSessionEvent*> last = sealAllButLastBatch(run);
  if (!last.empty()) sealBatch(last);
}

void sealFullBatchesAhead(journalQueue<journalSessionEvent>& pending, std::string_view session,
                          std::int64_t nowUnixNanos, const sessionEventHolds& holds) {
  std::vector<std::size_t> taken;
  for (std::size_t i = 0; i < pending.size(); ++i) {
    const journalSessionEvent& event = pending[i];
    if (event.SessionID != session) continue;
    if (heldBack(holds, event)) break;
    if (event.SendAfter == 0 && taken.empty()) continue;
    if (event.SendAfter == 0 || event.SendAfter > nowUnixNanos) break;
    const journalSessionEvent* last = taken.empty() ? nullptr : &pending[taken.back()];
    if (last != nullptr &&
        (event.LogEpoch != last->LogEpoch || event.SessionSeq != last->SessionSeq + 1))
      break;
    taken.push_back(i);
  }
  // Taken to change only once the run is known: each may be sealed.
  std::vector<journalSessionEvent*> run;
  for (std::size_t i : taken) run.push_back(&pending.Change(i));
  const std::vector<journalSessionEvent*> last = sealAllButLastBatch(run);
  if (last.size() >= kMaxBatchEvents) sealBatch(last);
}

base::Error WriteSessionEventBatch(json::Writer& writer,
                                   const std::vector<journalSessionEvent>& batch) {
  const journalSessionEvent& first = batch.front();
  writer.BeginObject();
  writer.Key("batch_id").String(first.BatchID);
  writer.Key("events").BeginArray();
  for (const journalSessionEvent& event : batch) TRY(writeWireEvent(writer, event));
  writer.EndArray();
  writer.Key("first_seq").Int(first.SessionSeq);
  writer.Key("last_seq").Int(batch.back().SessionSeq);
  writer.Key("log_epoch").Int(first.LogEpoch);
  writer.Key("schema_version").Int(kBatchSchemaVersion);
  writer.Key("session_id").String(first.SessionID);
  writer.EndObject();
  return nullptr;
}

}  // namespace workerhttp
