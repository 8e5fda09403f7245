// The reconcile-update-journal subcommand: run by the Manager in a stopped worker's
// managed environment during an update cut-over, it delivers what that worker's
// journal still owes the backend and prints the cut-over facts.
#pragma once

#include "base/error.h"

namespace cmd {

// Reads the request from `input` (at most 64 KiB, one JSON object), checks it
// against the managed environment, reconciles the stopped worker's journal under a
// 30 s limit and writes the facts as one compact JSON line to `output`, also when
// the reconciliation fails. Failures: "stopped Worker journal reconciliation
// requires a managed Worker context", "read stopped Worker reconciliation request:
// %w", the request's usageErrors, "stopped Worker reconciliation scope does not
// match the managed process", "managed Worker state paths are unavailable",
// "managed Backend URL is unavailable", the account configuration's, "managed
// account authorization is missing", the reconciler's, "write stopped Worker
// reconciliation facts: %w", then the reconciliation's. Blocks.
base::Error reconcileUpdateJournal(int input, int output);

}  // namespace cmd
