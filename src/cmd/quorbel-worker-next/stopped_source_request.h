// The request the Manager writes to reconcile-update-journal's standard input: the
// stopped worker's exact identity and what the Manager proved about its stop.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include <nlohmann/json_fwd.hpp>

#include "base/result.h"

namespace base::json {
class Writer;
}

namespace cmd {

// One JSON object; any other member is refused.
struct stoppedSourceCommandInput {
  std::string WorkerID{};               // "worker_id"
  std::string RuntimeID{};              // "runtime_id"
  std::string HandoffID{};              // "handoff_id"
  std::string TransitionID{};           // "transition_id"
  std::string ManagerInstanceID{};      // "manager_instance_id"
  std::string CapabilityID{};           // "capability_id"
  std::string Capability{};             // "capability"
  std::int64_t ExpectedGeneration = 0;  // "expected_generation"
  std::string IdempotencyKey{};         // "idempotency_key"
  std::int64_t SourcePID = 0;           // "source_pid"
  std::string SourcePIDStartTime{};     // "source_pid_start_time"
  std::string SourceStopProofSHA256{};  // "source_stop_proof_sha256"
  std::string ManifestSHA256{};         // "manifest_sha256"

  void WriteJSON(base::json::Writer& writer) const;
  static base::Result<stoppedSourceCommandInput> FromJSON(const nlohmann::json& value);
  bool operator==(const stoppedSourceCommandInput&) const = default;
};

// The largest request read.
inline constexpr std::size_t kStoppedSourceRequestLimit = 64 * 1024;

// The usageError of an empty request, or of one longer than the limit.
base::Error stoppedSourceRequestSizeError();

// The request in text (what standard input held): exactly one JSON object of the
// form above, whose members meet their own rules (texts present and, where they are
// compared with the environment, without surrounding white space; integers 1 or
// more; the two digests canonical). Every failure is a usageError: "stopped Worker
// reconciliation request must be nonempty JSON up to 64 KiB", "invalid stopped
// Worker reconciliation request", "stopped Worker reconciliation request must
// contain one JSON value", "stopped Worker reconciliation request has incomplete
// exact source identity".
base::Result<stoppedSourceCommandInput> parseStoppedSourceRequest(std::string_view text);

}  // namespace cmd
