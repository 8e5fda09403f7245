// The stopped-source reconciliation's records: the identity of a stopped worker whose
// journal another process delivers, and the cut-over facts that the reconciliation
// reports.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include <nlohmann/json_fwd.hpp>

#include "base/error.h"
#include "base/result.h"

namespace base::json {
class Writer;
}

namespace workerhttp {

// Who the stopped worker was and what the Manager proved about its stop. Every text
// must be non-blank, the two integers 1 or more and the three digests canonical
// SHA-256 texts (canonicalSHA256); the paths are checked by validateStoppedSourcePaths.
struct StoppedSource {
  std::string ManagerStateDir{};
  std::string WorkerID{};
  std::string RuntimeID{};
  std::string HandoffID{};
  std::string ManagerInstanceID{};
  std::string CapabilityID{};
  std::string Capability{};
  std::int64_t ExpectedGeneration = 0;
  std::string IdempotencyKey{};
  std::int64_t SourcePID = 0;
  std::string SourcePIDStartTime{};
  std::string SourceStopProofSHA256{};
  std::string ReceiptPath{};
  std::string TransitionID{};
  std::string ManifestSHA256{};
};

// What a reconciliation leaves, printed by the reconcile-update-journal subcommand as
// one compact JSON object in this member order. All empty, 0 or false when the
// journal proof or the credential write failed, unless the proof only ran out of time.
struct StoppedSourceCutoverFacts {
  std::string WorkerID{};                // "worker_id"
  std::string RuntimeID{};               // "runtime_id"
  std::string HandoffID{};               // "handoff_id"
  std::string JournalSHA256{};           // "journal_sha256": empty when unreadable
  std::int64_t Unflushed = 0;            // "unflushed"
  std::int64_t AcknowledgedUnknown = 0;  // "acknowledged_unknown"
  bool LedgerError = false;              // "ledger_error"
  std::string DevicePublicKeySHA256{};   // "device_public_key_sha256"

  void WriteJSON(base::json::Writer& writer) const;
  // The compact object, with <, > and & escaped.
  std::string ToJSON() const;
  static base::Result<StoppedSourceCutoverFacts> FromJSON(const nlohmann::json& value);
  bool operator==(const StoppedSourceCutoverFacts&) const = default;
};

// The facts and the reconciliation's failure (null when it succeeded); the facts are
// filled whenever the flush was reached, or the proof ran out of time, failure or not.
struct StoppedSourceReconciliation {
  StoppedSourceCutoverFacts Facts{};
  base::Error Failure{};
};

// True when text is exactly 64 lower-case hexadecimal digits (a SHA-256 digest).
bool canonicalSHA256(std::string_view text);

}  // namespace workerhttp
