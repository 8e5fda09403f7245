// The session-event queue's pure steps: each queued event's identity, choosing the
// next batch to send, and the batch's wire body.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "workerhttp/journal/journal_queue.h"
#include "workerhttp/journal/journal_records.h"

namespace base::json {
class Writer;
}

namespace workerhttp {

// Events per open batch and its accounted size (each event its canonical JSON plus
// 512 bytes), at most; also the queued events of one session that make it due.
inline constexpr std::size_t kMaxBatchEvents = 128;
inline constexpr std::size_t kMaxBatchBytes = 1048576;

// "worker-" and the first 16 bytes, in hexadecimal, of the SHA-256 of the compact
// {"session_id","log_epoch","session_seq","event"} of the queued event.
std::string sessionEventBatchID(const journalSessionEvent& event);
// "worker-" and the first 16 bytes of the SHA-256 of the members' own identities
// concatenated in order.
std::string coalescedBatchID(const std::vector<std::string>& memberIDs);

// The next batch to send: copies of its events in order, empty when nothing is due.
struct sessionEventBatch {
  std::vector<journalSessionEvent> Events{};
  // Sealed by the selection that returned it: the queue changed, and the journal
  // holds the seal only once a later save does.
  bool SealedNow = false;
};

// Session id -> the last Sequence of its events that may leave now; its later events
// wait (for a staged commit that must reach the backend before them). A session not
// named holds nothing back.
using sessionEventHolds = std::map<std::string, std::uint64_t, std::less<>>;

// Selects the next batch from pending (kept in Sequence order) for the filter: ""
// sends due events of any session, "*" every event, a session id every event of that
// session, or with `dueOnly` only that session's due events; events that `holds` keep
// back are neither sent nor sealed. An open head's batch is sealed in place
// (SendAfter 0, one shared BatchID).
sessionEventBatch nextSessionEventBatch(journalQueue<journalSessionEvent>& pending,
                                        std::string_view filter, std::int64_t nowUnixNanos,
                                        const sessionEventHolds& holds = {}, bool dueOnly = false);

// Seals `run`, events of one session and epoch numbered one after another and in that
// order, into batches as large as an open batch may grow (kMaxBatchEvents,
// kMaxBatchBytes), each under its coalesced identity (a batch of one keeps its own).
void sealInFullBatches(const std::vector<journalSessionEvent*>& run);

// Seals, as sealInFullBatches, the run of the session's due open events that follows its
// sealed head, but only into full batches: a last batch short of full stays open, to
// grow with later events. The run ends at an event that `holds` keep back, one not due
// yet, and a break in the numbering. A backlog's batches are thus sealed by the save
// that carries their events, and each send needs none.
void sealFullBatchesAhead(journalQueue<journalSessionEvent>& pending, std::string_view session,
                          std::int64_t nowUnixNanos, const sessionEventHolds& holds = {});

// Writes the body of POST /worker/sessions/{sid}/events for a non-empty batch, each
// event's own members copied from its canonical bytes; fails (writing nothing useful)
// only when an event's bytes are not an object, which the encoder never writes.
base::Error WriteSessionEventBatch(base::json::Writer& writer,
                                   const std::vector<journalSessionEvent>& batch);

}  // namespace workerhttp
