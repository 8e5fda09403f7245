// One save's changes to the journaled state as one line of the journal's tail, and the
// replay of such lines onto the state the journal file holds. A line names only what
// changed, entry by entry: an entry added or changed is written whole under its member
// (keyed members by key, the report and event queues by sequence), a removed one by its
// key or sequence, an event sealed or renumbered as the few numbers that changed, and a
// counter as its new value.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "workerhttp/journal/journal_state.h"

namespace workerhttp {

// The line (without its newline) that turns what the files hold into `current`, nullopt
// when nothing changed. The queues, which hold what a backlog grows, tell their changes
// from their own notes (journalQueue), which this takes: they cost what changed since the
// last save, not what is queued. The other members are told entry by entry against
// `saved`, what the files hold of them (its queues are kept empty), which is then
// brought up to date with `current`. When a queue's notes cannot tell
// its change (it was replaced whole, or its Sequences do not ascend), the change cannot be
// told as a line (ErrJournalChangeUntold) and the caller writes the whole journal, then
// calls NoteJournalWritten.
base::Result<std::optional<std::string>> EncodeJournalChange(JournalState& saved,
                                                             JournalState& current);
// After `current` was written whole: `saved` becomes what the files hold of it (every
// member but the queues), and the queues' notes start anew.
void NoteJournalWritten(JournalState& saved, JournalState& current);
extern const base::Error ErrJournalChangeUntold;

// Applies the lines, in order, to `state` as read from the journal file, before any of
// the load's checks (which then judge the result as they would a whole file). A line
// that does not read, that removes from a member the journal does not have, or that
// updates an event the queue does not hold, fails with ErrJournalInvalid. The file's own
// queues must be in ascending Sequence for any line to apply; otherwise
// ErrJournalInvalidSessionEvent or ErrJournalInvalidReport, as its load would say.
base::Error ApplyJournalChanges(JournalState& state, const std::vector<std::string>& lines);

}  // namespace workerhttp
