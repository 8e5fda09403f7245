// Reading a journal file's bytes back into the journaled state, with every check the
// file must pass.
#pragma once

#include <cstdint>
#include <string_view>

#include "base/result.h"
#include "workerhttp/journal/journal_state.h"

namespace workerhttp {

// Decodes and checks a journal file's bytes. Unknown keys are ignored. Failures are
// the journal's sentinels (journal_errors.h): ErrJournalInvalid for text that does not
// decode or a schema outside 2 to 6, else the sentinel of the first kind of entry
// that fails its check, tested in the order boundary terminals, executions, reports,
// event cursors, session events, terminal event commands, terminal commits. Open
// session events come back due at once (SendAfter 1); terminal events of a command
// without a staged terminal commit come back as pending session events, all sorted by
// Sequence. The report and event counters become at least the last queued sequence;
// then CheckJournalCounters against kJournalCounterLoadLimit. Commands come back
// without a session capability.
base::Result<JournalState> DecodeJournal(std::string_view bytes);

// ErrJournalCounterExhausted, wrapped with the counter, when the event counter, the
// report counter or a session's worker state sequence is past `limit`. A save checks
// against kJournalCounterLimit, the load against kJournalCounterLoadLimit.
base::Error CheckJournalCounters(const JournalState& state, std::uint64_t limit);

// The highest number a save writes: a state past it is refused, so the file on disk
// stays the last one that loads.
inline constexpr std::uint64_t kJournalCounterLimit = 9223372036854775807;
// The highest number the load accepts, half the save's limit. A worker that started
// from a file at this limit would have to hand out 2^62 more numbers before a save
// failed, which no run comes near; a file above it is refused at once, before a turn
// runs whose every save would fail.
inline constexpr std::uint64_t kJournalCounterLoadLimit = kJournalCounterLimit / 2;

}  // namespace workerhttp
