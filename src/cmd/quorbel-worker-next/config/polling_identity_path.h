// Which polling identity file this worker uses, taking over the deployed runtime's
// identity when the Manager starts a new runtime for an already registered worker.
#pragma once

#include <string>
#include <string_view>

#include "base/result.h"

namespace cmd {

// The Manager's "state.json" beside the identity files; this process only reads it.
struct ManagerIdentitySource {
  std::string WorkerKey{};        // "worker_key"
  std::string ActiveRuntimeID{};  // "active_runtime_id"
  std::string ActiveWorkerID{};   // "active_worker_id"
};

// The polling identity path for the state key: empty without a state directory (the
// identity lives in memory). When the file is absent, the Manager's state.json
// decides: no state.json keeps a fresh identity (candidate mode fails, "read Manager
// identity source: %w"); a state.json of another worker key fails ("Manager identity
// source does not match Worker scope"); no active runtime keeps a fresh identity
// unless in candidate mode or with an active worker ("deployed polling identity source
// is missing"); otherwise the active runtime's identity is copied to the path
// (workerhttp::MigratePollingIdentity), except when there is nothing to take over
// (no deployed file, no active worker, the active runtime is this one, not a
// candidate). Blocks on file I/O.
base::Result<std::string> pollingIdentityPath(std::string_view stateKey,
                                              std::string_view runtimeID);

}  // namespace cmd
