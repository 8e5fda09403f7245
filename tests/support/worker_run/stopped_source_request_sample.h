// A complete reconciliation request for the stopped worker "worker-1" of runtime
// "rt-1", handed over as "handoff-1" in transition "tr-1", shared by the request's
// unit tests, the subcommand's process tests and the crash tests' journal hand-over.
#pragma once

#include <nlohmann/json.hpp>

#include "base/system/hash.h"

namespace workerrun {

inline nlohmann::json StoppedSourceRequestSample() {
  return {{"worker_id", "worker-1"},
          {"runtime_id", "rt-1"},
          {"handoff_id", "handoff-1"},
          {"transition_id", "tr-1"},
          {"manager_instance_id", "manager-1"},
          {"capability_id", "capability-id-1"},
          {"capability", "capability-1"},
          {"expected_generation", 1},
          {"idempotency_key", "idempotency-1"},
          {"source_pid", 4242},
          {"source_pid_start_time", "ps:Sun Dec 13 05:00:00 2026"},
          {"source_stop_proof_sha256", base::SHA256Hex("stop proof")},
          {"manifest_sha256", base::SHA256Hex("manifest")}};
}

}  // namespace workerrun
