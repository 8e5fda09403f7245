// Reading a journal file's bytes back into the journaled state, with every check the
// file must pass.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"
#include "workerhttp/journal/journal_state.h"

namespace workerhttp {

// Decodes and checks a journal file's bytes, with the change lines of its tail applied
// first (ApplyJournalChanges; its failures are returned as they are). Unknown keys are
// ignored. Failures are
// the journal's sentinels (journal_errors.h): ErrJournalInvalid for text that does not
// decode or a schema outside 2 to 6, else the sentinel of the first kind of entry
// that fails its check, tested in the order boundary terminals, executions, reports,
// event cursors, session events, terminal event commands, terminal commits. Open
// session events come back due at once (SendAfter 1); terminal events of a command
// without a staged terminal commit come back as pending session events, all sorted by
// Sequence. The report and event counters become at least the last queued sequence;
// then CheckJournalCounters. Commands come back
// without a session capability.
base::Result<JournalState> DecodeJournal(std::string_view bytes,
                                         const std::vector<std::string>& changes = {});

// The highest counter a save writes and a load accepts: one limit for both, so every
// file a save writes loads again. It is 2^62 - 1, half of what the counters' types
// hold, so that counting on from a loaded file at the limit never wraps a signed
// counter before the next save refuses the state (and the file on disk stays the last
// one that loads); a run hands out far fewer numbers than 2^62.
inline constexpr std::uint64_t kJournalCounterLimit = 4611686018427387903;

// ErrJournalCounterExhausted, wrapped with the counter, when the event counter, the
// report counter or a session's worker state sequence is past kJournalCounterLimit.
// Both the save and the load check with it.
base::Error CheckJournalCounters(const JournalState& state);

}  // namespace workerhttp
