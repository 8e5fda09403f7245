#include "workerhttp/execution/session_event_batch.h"

#include <map>

#include "base/json/record.h"
#include "base/system/hash.h"
#include "workerhttp/execution/session_event_split.h"

namespace workerhttp {
namespace {

namespace json = base::json;

constexpr std::int64_t kBatchSchemaVersion = 1;

// One event as the backend's event route takes it; members in key order.
struct sessionEventWire {
  std::string Actor{};
  std::string BatchID{};
  std::string EventAt{};
  std::string EventType{};
  nlohmann::json Payload{};  // Left out when there is none.
  std::int64_t SchemaVersion = kBatchSchemaVersion;
  std::int64_t SessionSeq = 0;
  std::string Status{};
  std::string StreamID = "main";
  std::string StreamKind = "main";
  std::int64_t StreamSeq = 0;
  std::string Text{};
  std::string ToolName{};

  void WriteJSON(json::Writer& writer) const;
  static base::Result<sessionEventWire> FromJSON(const nlohmann::json& value);
};

struct sessionEventBatchWire {
  std::string BatchID{};
  std::vector<sessionEventWire> Events{};
  std::int64_t FirstSeq = 0;
  std::int64_t LastSeq = 0;
  std::int64_t LogEpoch = 0;
  std::int64_t SchemaVersion = kBatchSchemaVersion;
  std::string SessionID{};
};

constexpr auto kSessionEventWireJSON =
    json::Object<sessionEventWire>()
        .Field("actor", &sessionEventWire::Actor)
        .Field("batch_id", &sessionEventWire::BatchID)
        .Field("event_ts", &sessionEventWire::EventAt)
        .Field("event_type", &sessionEventWire::EventType)
        .OmitEmpty("payload", &sessionEventWire::Payload)
        .Field("schema_version", &sessionEventWire::SchemaVersion)
        .Field("session_seq", &sessionEventWire::SessionSeq)
        .OmitEmpty("status", &sessionEventWire::Status)
        .Field("stream_id", &sessionEventWire::StreamID)
        .Field("stream_kind", &sessionEventWire::StreamKind)
        .Field("stream_seq", &sessionEventWire::StreamSeq)
        .OmitEmpty("text", &sessionEventWire::Text)
        .OmitEmpty("tool_name", &sessionEventWire::ToolName);

constexpr auto kSessionEventBatchWireJSON =
    json::Object<sessionEventBatchWire>()
        .Field("batch_id", &sessionEventBatchWire::BatchID)
        .Field("events", &sessionEventBatchWire::Events)
        .Field("first_seq", &sessionEventBatchWire::FirstSeq)
        .Field("last_seq", &sessionEventBatchWire::LastSeq)
        .Field("log_epoch", &sessionEventBatchWire::LogEpoch)
        .Field("schema_version", &sessionEventBatchWire::SchemaVersion)
        .Field("session_id", &sessionEventBatchWire::SessionID);

void sessionEventWire::WriteJSON(json::Writer& writer) const {
  kSessionEventWireJSON.Write(writer, *this);
}
base::Result<sessionEventWire> sessionEventWire::FromJSON(const nlohmann::json& value) {
  return kSessionEventWireJSON.Decode(value);
}

base::Result<sessionEventWire> wireEvent(const journalSessionEvent& queued) {
  const workercore::SessionEvent event = TRY(queued.Event.Decode());
  return sessionEventWire{
      .Actor = event.Actor,
      .BatchID = queued.BatchID,
      .EventAt = event.EventAt,
      .EventType = event.Type,
      .Payload = hasPayload(event) ? event.Payload : nlohmann::json(),
      .SessionSeq = queued.SessionSeq,
      .Status = event.Status,
      .StreamSeq = queued.SessionSeq,
      .Text = event.Text,
      .ToolName = event.ToolName,
  };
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
std::string dueSession(const std::vector<journalSessionEvent>& pending, std::string_view filter,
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

sessionEventBatch nextSessionEventBatch(std::vector<journalSessionEvent>& pending,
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
    for (std::size_t i : taken) members.push_back(&pending[i]);
    sealBatch(members);
  }
  for (std::size_t i : taken) batch.Events.push_back(pending[i]);
  return batch;
}

void sealInFullBatches(const std::vector<journalSessionEvent*>& run) {
  const std::vector<journalSessionEvent*> last = sealAllButLastBatch(run);
  if (!last.empty()) sealBatch(last);
}

void sealFullBatchesAhead(std::vector<journalSessionEvent>& pending, std::string_view session,
                          std::int64_t nowUnixNanos, const sessionEventHolds& holds) {
  std::vector<journalSessionEvent*> run;
  for (journalSessionEvent& event : pending) {
    if (event.SessionID != session) continue;
    if (heldBack(holds, event)) break;
    if (event.SendAfter == 0 && run.empty()) continue;
    if (event.SendAfter == 0 || event.SendAfter > nowUnixNanos) break;
    if (!run.empty() &&
        (event.LogEpoch != run.back()->LogEpoch || event.SessionSeq != run.back()->SessionSeq + 1))
      break;
    run.push_back(&event);
  }
  const std::vector<journalSessionEvent*> last = sealAllButLastBatch(run);
  if (last.size() >= kMaxBatchEvents) sealBatch(last);
}

base::Error WriteSessionEventBatch(json::Writer& writer,
                                   const std::vector<journalSessionEvent>& batch) {
  sessionEventBatchWire wire{
      .BatchID = batch.front().BatchID,
      .FirstSeq = batch.front().SessionSeq,
      .LastSeq = batch.back().SessionSeq,
      .LogEpoch = batch.front().LogEpoch,
      .SessionID = batch.front().SessionID,
  };
  for (const journalSessionEvent& event : batch) wire.Events.push_back(TRY(wireEvent(event)));
  kSessionEventBatchWireJSON.Write(writer, wire);
  return nullptr;
}

}  // namespace workerhttp
