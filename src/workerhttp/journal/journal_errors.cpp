/*
 * Defines the journal's fixed failures as sentinels. DecodeJournal's checks return the per-entry
 * ones as they are, CheckJournalCounters wraps ErrJournalCounterExhausted with the counter's name
 * and value, and readJournalFile passes ErrJournalNotPrivate through without wrapping it.
 */
#include "workerhttp/journal/journal_errors.h"

namespace workerhttp {

const base::Error ErrJournalNotPrivate =
    base::Sentinel("Worker journal must be an owner-private regular file");
// Also returned by ApplyJournalChanges for a change line that does not apply to the state read
// from the file.
const base::Error ErrJournalInvalid = base::Sentinel("Worker journal is invalid");
const base::Error ErrJournalInvalidBoundaryTerminal =
    base::Sentinel("Worker journal contains an invalid boundary terminal");
const base::Error ErrJournalInvalidExecution =
    base::Sentinel("Worker journal contains an invalid execution");
const base::Error ErrJournalInvalidReport =
    base::Sentinel("Worker journal contains an invalid report");
const base::Error ErrJournalInvalidEventCursor =
    base::Sentinel("Worker journal contains an invalid session event cursor");
// Also returned when an event's actor or event_type is not a non-blank string, including terminal
// events moved into the queue during a load.
const base::Error ErrJournalInvalidSessionEvent =
    base::Sentinel("Worker journal contains an invalid session event");
const base::Error ErrJournalInvalidTerminalEventCommand =
    base::Sentinel("Worker journal contains an invalid terminal event command");
const base::Error ErrJournalInvalidTerminalCommit =
    base::Sentinel("Worker journal contains an invalid terminal commit");
const base::Error ErrJournalCounterExhausted =
    base::Sentinel("Worker journal has a sequence counter past its limit");
const base::Error ErrJournalOwned =
    base::Sentinel("Worker journal is already owned by another process");
const base::Error ErrJournalLedgerUnreadable =
    base::Sentinel("Worker journal ledger is unreadable");
const base::Error ErrJournalPathNotConfigured =
    base::Sentinel("Worker journal path is not configured");

}  // namespace workerhttp
