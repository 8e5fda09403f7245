/*
 * Classifies backend failures by looking for a backendResponseError in the error; each predicate
 * answers false or nullopt for any error without one. The answers depend only on status, Code,
 * Detail and the conflict cursor fields.
 */
#include "workerhttp/request/classify.h"

#include <string>

#include "base/text/strings.h"
#include "workerhttp/request/errors.h"

namespace workerhttp {
namespace {

bool isClientStatus(int status) { return status >= 400 && status <= 499; }

}  // namespace

bool definitiveClientRejection(const base::Error& err) {
  const auto* response = base::As<backendResponseError>(err);
  // Only 4xx statuses can be definitive; 5xx replies and errors without a response never are.
  if (response == nullptr || !isClientStatus(response->Status)) return false;
  // Auth, timeout, conflict and rate-limit statuses are treated as not definitive.
  switch (response->Status) {
    case 401:
    case 403:
    case 408:
    case 409:
    case 429:
      return false;
    default:
      return true;
  }
}

bool terminalCommitAtomicUnsupported(const base::Error& err) {
  const auto* response = base::As<backendResponseError>(err);
  if (response == nullptr) return false;
  // Any 404 counts, whatever its Code.
  if (response->Status == 404) return true;
  if (response->Status == 412 && response->Code == "terminal_commit_atomic_unsupported")
    return true;
  // The precommit code matches under any 4xx, while the atomic-unsupported code needs exactly 412.
  return isClientStatus(response->Status) && response->Code == "terminal_commit_precommit_rejected";
}

bool sessionEventLogNotConfigured(const base::Error& err) {
  const auto* response = base::As<backendResponseError>(err);
  return response != nullptr && response->Status == 503 &&
         response->Detail == "session event log is not configured";
}

bool staleSessionEventEpoch(const base::Error& err) {
  const auto* response = base::As<backendResponseError>(err);
  if (response == nullptr || response->Status != 409) return false;
  // Lower-casing makes the phrase match whatever casing the backend used.
  std::string detail = base::LowerASCII(response->Detail);
  return detail.find("session history was cleared") != std::string::npos &&
         detail.find("stale event batch") != std::string::npos;
}

std::optional<std::int64_t> sessionEventConflictCursor(const base::Error& err,
                                                       std::int64_t eventLogEpoch,
                                                       std::int64_t eventSessionSeq) {
  const auto* response = base::As<backendResponseError>(err);
  if (response == nullptr || response->Status != 409) return std::nullopt;
  if (response->Code != "session_event_conflict") return std::nullopt;
  if (!response->LogEpoch || !response->LatestSeq) return std::nullopt;
  // With epoch 3 and event sequence 7, a LatestSeq of 9 returns 9 and 7 returns 7, while a
  // LatestSeq of 6 or an epoch of 4 returns nullopt.
  if (*response->LogEpoch != eventLogEpoch || eventSessionSeq > *response->LatestSeq)
    return std::nullopt;
  return *response->LatestSeq;
}

}  // namespace workerhttp
