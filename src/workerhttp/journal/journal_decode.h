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
// then CheckJournalCounters. Commands come back without a session capability.
base::Result<JournalState> DecodeJournal(std::string_view bytes);

// ErrJournalCounterExhausted, wrapped with the counter, when the event or the report
// counter is past kJournalCounterLimit; the load refuses such a file, and a save
// refuses such a state, so no file the load would refuse is ever written.
base::Error CheckJournalCounters(const JournalState& state);

// Far below 2^64-1, so that no run of the worker can count from below it to a wrap
// between two saves; the first save past it fails instead.
inline constexpr std::uint64_t kJournalCounterLimit = 9223372036854775807;

}  // namespace workerhttp
