// The body of POST /worker/register: a JSON object whose keys are written in
// ascending byte order, built from the runtime's registration, the polling public
// key and the journal's gate facts.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "base/result.h"

namespace workercore {
struct Registration;
}

namespace workerhttp {

// "worker runtime_id is required"
extern const base::Error ErrRuntimeIDRequired;

// The capability names every registration announces, in the order sent.
extern const std::vector<std::string> kWorkerCapabilities;

// What the journal tells the backend at registration.
struct registrationGateFacts {
  std::int64_t Unflushed = 0;  // Outstanding work ("session_execution_recovery_backlog").
  bool LedgerError = false;    // The last journal save failed.
};

struct registrationBody {
  // Key -> the member's encoded JSON value. Encode() writes them in key order.
  std::map<std::string, std::string> Members{};
  std::string WorkerID{};   // The registration's worker id, as given.
  std::string RuntimeID{};  // The trimmed "runtime_id" of the runtime information.

  // The body's bytes.
  std::string Encode() const;
  // Sets "agent_profiles": each report is an encoded JSON object; an absent list is
  // written null.
  void SetAgentProfiles(const std::optional<std::vector<std::string>>& reports);
  // The worker id the credential proof expects: the trimmed WorkerID, else the
  // trimmed id of the first reply.
  std::string ExpectedWorkerID(std::string_view firstReplyID) const;
};

// Builds the body. The runtime information is a copy of the registration's with
// "session_execution_legacy_receipts" "0", "session_execution_receipt_ledger_error"
// "1" or "0" and "session_execution_recovery_backlog" the unflushed count; it must
// hold a non-blank "runtime_id" (ErrRuntimeIDRequired). "machine_id" and
// "kernel_boot_id" are trimmed and left out when blank.
base::Result<registrationBody> buildRegistrationBody(const workercore::Registration& registration,
                                                     const std::string& pollPublicKey,
                                                     const registrationGateFacts& facts);

}  // namespace workerhttp
