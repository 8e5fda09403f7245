/*
 * Decodes and checks the stopped-source reconciliation request. A single field table both encodes
 * and decodes every member and refuses unknown ones. Parsing bounds the size, decodes the first
 * JSON value, requires that value to be the only one, then demands a complete identity. Every
 * failure is a usageError.
 */
#include "cmd/quorbel-worker-next/stopped_source_request.h"

#include "base/json/reader.h"
#include "base/json/record.h"
#include "base/text/strings.h"
#include "cmd/quorbel-worker-next/config/usage_error.h"
#include "workerhttp/execution/stopped_source.h"

namespace cmd {
namespace {

namespace json = base::json;

// WriteJSON and FromJSON share this table, so a field added here changes both directions at once.
constexpr auto kRequestJSON =
    json::Object<stoppedSourceCommandInput>()
        .Field("worker_id", &stoppedSourceCommandInput::WorkerID)
        .Field("runtime_id", &stoppedSourceCommandInput::RuntimeID)
        .Field("handoff_id", &stoppedSourceCommandInput::HandoffID)
        .Field("transition_id", &stoppedSourceCommandInput::TransitionID)
        .Field("manager_instance_id", &stoppedSourceCommandInput::ManagerInstanceID)
        .Field("capability_id", &stoppedSourceCommandInput::CapabilityID)
        .Field("capability", &stoppedSourceCommandInput::Capability)
        .Field("expected_generation", &stoppedSourceCommandInput::ExpectedGeneration)
        .Field("idempotency_key", &stoppedSourceCommandInput::IdempotencyKey)
        .Field("source_pid", &stoppedSourceCommandInput::SourcePID)
        .Field("source_pid_start_time", &stoppedSourceCommandInput::SourcePIDStartTime)
        .Field("source_stop_proof_sha256", &stoppedSourceCommandInput::SourceStopProofSHA256)
        .Field("manifest_sha256", &stoppedSourceCommandInput::ManifestSHA256)
        .RefusingUnknown();

// Not empty and without leading or trailing white space.
bool exactText(std::string_view text) { return !text.empty() && base::TrimSpace(text) == text; }

// The six texts compared with the environment must be exact. For example, a worker_id of " w1" or
// an empty runtime_id fails here.
bool completeIdentity(const stoppedSourceCommandInput& request) {
  for (std::string_view text :
       {request.WorkerID, request.RuntimeID, request.HandoffID, request.TransitionID,
        request.ManagerInstanceID, request.IdempotencyKey})
    if (!exactText(text)) return false;
  // Capability id, capability and start time need only be non-empty. Generation and PID must be at
  // least 1, so a source_pid of 0 fails, and both digests must pass canonicalSHA256.
  return !request.CapabilityID.empty() && !request.Capability.empty() &&
         !request.SourcePIDStartTime.empty() && request.ExpectedGeneration >= 1 &&
         request.SourcePID >= 1 && workerhttp::canonicalSHA256(request.SourceStopProofSHA256) &&
         workerhttp::canonicalSHA256(request.ManifestSHA256);
}

}  // namespace

void stoppedSourceCommandInput::WriteJSON(json::Writer& writer) const {
  kRequestJSON.Write(writer, *this);
}

base::Result<stoppedSourceCommandInput> stoppedSourceCommandInput::FromJSON(
    const nlohmann::json& value) {
  return kRequestJSON.Decode(value);
}

base::Error stoppedSourceRequestSizeError() {
  return NewUsageError("stopped Worker reconciliation request must be nonempty JSON up to 64 KiB");
}

base::Result<stoppedSourceCommandInput> parseStoppedSourceRequest(std::string_view text) {
  // The size is counted in bytes before any parse: 65536 bytes pass, 65537 fail.
  if (text.empty() || text.size() > kStoppedSourceRequestLimit)
    return base::Fail(stoppedSourceRequestSizeError());
  // The lenient first parse lets a malformed or mistyped object report "invalid" before the
  // one-value rule is checked. For example, `{...} {...}` passes here and in decoding, then fails
  // json::Valid.
  auto first = json::Parse(text, {.AllowTrailingData = true});
  if (!first) return base::Fail(NewUsageError("invalid stopped Worker reconciliation request"));
  auto request = stoppedSourceCommandInput::FromJSON(*first);
  if (!request) return base::Fail(NewUsageError("invalid stopped Worker reconciliation request"));
  // The first value read cleanly, so a strict parse fails only on what follows it.
  if (!json::Valid(text))
    return base::Fail(
        NewUsageError("stopped Worker reconciliation request must contain one JSON value"));
  // Checked last, so a request that is already known to be a single object is judged on its
  // contents.
  if (!completeIdentity(*request))
    return base::Fail(NewUsageError(
        "stopped Worker reconciliation request has incomplete exact source identity"));
  return request;
}

}  // namespace cmd
