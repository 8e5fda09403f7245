// Opening a stopped worker's journal for delivery by another process: the checks of
// the source and its state files, the stopped-mode client and the handoff's reporting
// credential.
#pragma once

#include <memory>

#include "base/concurrency/context.h"
#include "base/result.h"
#include "workerhttp/client.h"
#include "workerhttp/execution/stopped_source.h"

namespace workerhttp {

// NewStoppedSourceReconciler's argument: the client's configuration (identity,
// credential and journal paths required) and the source.
struct StoppedSourceConfig {
  ClientConfig Client{};
  StoppedSource Source{};
};

// Checks the source's identity and paths, opens the stopped worker's journal through
// a client in stopped mode (its journal lock fails at once while the stopped worker
// still runs) and obtains the handoff's reporting credential, which the client then
// holds in memory as its polling credential. No client is left open on failure.
// Failures: the context's own, "stopped Worker source identity is incomplete",
// "stopped Worker source state paths are incomplete", validateStoppedSourcePaths's,
// "exact stopped Worker journal is unavailable: %w", the client construction's
// unchanged, "stopped Worker journal is not configured", the credential request's and
// "stopped Worker credential names a different source". Blocks on file I/O and one
// backend request.
base::Result<std::unique_ptr<Client>> NewStoppedSourceReconciler(const base::Context& ctx,
                                                                 StoppedSourceConfig config);

}  // namespace workerhttp
