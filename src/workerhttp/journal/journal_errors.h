// The journal's fixed failures, recognised with base::Is through any wrapping.
#pragma once

#include "base/error.h"

namespace workerhttp {

// "Worker journal must be an owner-private regular file"
extern const base::Error ErrJournalNotPrivate;
// "Worker journal is invalid": not decodable, or a schema outside 2 to 6.
extern const base::Error ErrJournalInvalid;
// One per kind of entry that fails its check.
extern const base::Error ErrJournalInvalidBoundaryTerminal;
extern const base::Error ErrJournalInvalidExecution;
extern const base::Error ErrJournalInvalidReport;
extern const base::Error ErrJournalInvalidEventCursor;
extern const base::Error ErrJournalInvalidSessionEvent;
extern const base::Error ErrJournalInvalidTerminalEventCommand;
extern const base::Error ErrJournalInvalidTerminalCommit;
// "Worker journal has a sequence counter past its limit": a counter so high that
// numbering on could wrap (see CheckJournalCounters); wrapped with the counter.
extern const base::Error ErrJournalCounterExhausted;
// "Worker journal is already owned by another process": the lock file's lock is held
// elsewhere, or could not be taken at all.
extern const base::Error ErrJournalOwned;
// "Worker journal ledger is unreadable": a cut-over while the last save failed.
extern const base::Error ErrJournalLedgerUnreadable;
// "Worker journal path is not configured"
extern const base::Error ErrJournalPathNotConfigured;

}  // namespace workerhttp
