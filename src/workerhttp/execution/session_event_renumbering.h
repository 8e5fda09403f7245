// Bringing one session's event numbering back in line after the backend answered that
// it already holds a number: every event of the log the worker still owes, queued or
// inside a turn's staged commit, takes a new number in the order it will leave.
#pragma once

#include <cstdint>
#include <string>

#include "base/result.h"

namespace workerhttp {

struct JournalState;

// Gives the session's events of the epoch the numbers after latestSeq, each with its
// new own identity, in the order they leave: the queued events before the oldest staged
// commit, that commit's events, the queued events that wait for it, the next commit's
// events, and so on, then staged events that no commit holds yet. Each staged commit
// whose events moved gets its identity made again, and the copies staged under its
// command follow its events. The queued events that may leave now and were sealed or due
// are sealed into full batches (sealInFullBatches); other sealed events become batches of
// one. A commit staged without a hold (QueuedThrough 0) keeps its numbers, and every new
// number is above them.
//
// Renumbering a commit is sound because a conflict proves it never reached the backend:
// a commit leaves only after every event before it was taken, the events after it wait
// for it, and a batch the backend took is answered as taken, not as a conflict.
//
// Returns the number after the last one given: the session's next sequence. Fails,
// changing nothing, when the numbers would pass the largest 64-bit integer.
base::Result<std::int64_t> renumberSessionLog(JournalState& state, const std::string& sessionID,
                                              std::int64_t logEpoch, std::int64_t latestSeq,
                                              std::int64_t nowUnixNanos);

}  // namespace workerhttp
