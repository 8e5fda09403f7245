// Small readers of backend failures with which the client's flushers and commits
// decide whether to drop, fall back or adopt the backend's cursor.
#pragma once

#include <cstdint>
#include <optional>

#include "base/error.h"

namespace workerhttp {

// A 4xx other than 401, 403, 408, 409 and 429: the backend refused the item for
// good, so a queued item may be dropped.
bool definitiveClientRejection(const base::Error& err);

// A 404; a 412 with Code "terminal_commit_atomic_unsupported"; or any 4xx with Code
// "terminal_commit_precommit_rejected": the terminal commit falls back to separate
// calls.
bool terminalCommitAtomicUnsupported(const base::Error& err);

// A 503 whose Detail is "session event log is not configured": the backend keeps no
// event log to flush into, so the terminal commit falls back to separate calls.
bool sessionEventLogNotConfigured(const base::Error& err);
// A 409 whose Detail, lower-cased, holds both "session history was cleared" and
// "stale event batch".
bool staleSessionEventEpoch(const base::Error& err);

// The backend's latest sequence when a 409 "session_event_conflict" names both a log
// epoch equal to the event's and a latest sequence not below the event's session
// sequence; nullopt otherwise.
std::optional<std::int64_t> sessionEventConflictCursor(const base::Error& err,
                                                       std::int64_t eventLogEpoch,
                                                       std::int64_t eventSessionSeq);

}  // namespace workerhttp
