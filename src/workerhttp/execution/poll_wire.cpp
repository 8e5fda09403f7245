/*
 * Decodes what the worker's poll and recovery reads receive, and writes the same shapes back.
 * DecodePollReply looks at the body's first byte to choose between an envelope object and a bare
 * command list. It then hands the parsed value either to pollReply's table or to the command
 * list's codec. The observation table reads the backend's view of one execution, and Observation
 * converts it to the core type under the core names. Session state is a two-member form.
 */
#include "workerhttp/execution/poll_wire.h"

#include "base/json/reader.h"
#include "base/json/record.h"
#include "base/sprintf.h"

namespace workerhttp {
namespace {

namespace json = base::json;

// SessionLogInterest is a std::optional, the one field of these forms that can be left unset; the
// bare-list shape decoded below never sets it.
constexpr auto kPollReplyJSON = json::Object<pollReply>()
                                    .Field("commands", &pollReply::Commands)
                                    .Field("session_log_interest", &pollReply::SessionLogInterest);

constexpr auto kExecutionObservationJSON =
    json::Object<executionObservationWire>()
        .Field("id", &executionObservationWire::ID)
        .Field("session_id", &executionObservationWire::SessionID)
        .Field("command_id", &executionObservationWire::CommandID)
        .Field("owner_worker_id", &executionObservationWire::OwnerWorkerID)
        .Field("owner_runtime_id", &executionObservationWire::OwnerRuntimeID)
        .Field("owner_route_generation", &executionObservationWire::OwnerRouteGeneration)
        .Field("claim_id", &executionObservationWire::ClaimID)
        .Field("claim_attempt_id", &executionObservationWire::ClaimAttemptID)
        .Field("claim_sequence", &executionObservationWire::ClaimSequence)
        .Field("revision", &executionObservationWire::Revision)
        .Field("phase", &executionObservationWire::Phase)
        .Field("outcome", &executionObservationWire::Outcome)
        .Field("result_disposition", &executionObservationWire::ResultDisposition)
        .Field("recovery_required", &executionObservationWire::RecoveryRequired)
        .Field("terminal_at", &executionObservationWire::TerminalAt)
        .Field("recovery_resolved_at", &executionObservationWire::RecoveryResolvedAt);

// The session state form reads only the session id and its lifecycle string.
constexpr auto kSessionStateJSON = json::Object<sessionStateWire>()
                                       .Field("session_id", &sessionStateWire::SessionID)
                                       .Field("lifecycle", &sessionStateWire::Lifecycle);

}  // namespace

void pollReply::WriteJSON(json::Writer& writer) const { kPollReplyJSON.Write(writer, *this); }
base::Result<pollReply> pollReply::FromJSON(const nlohmann::json& value) {
  return kPollReplyJSON.Decode(value);
}

base::Result<pollReply> DecodePollReply(std::string_view body) {
  // The shape is chosen from the raw first byte, with no white space skipped: a body " {...}"
  // takes the list path and reports its failures as "response", not "envelope".
  const bool envelope = body.starts_with('{');
  const char* what = envelope ? "envelope" : "response";
  auto value = json::Parse(body, json::ParseOptions{.AllowTrailingData = true});
  if (!value) return base::Fail(base::Errorf("decode worker poll %s: %w", what, value.error()));
  if (envelope) {
    auto reply = pollReply::FromJSON(*value);
    if (!reply) return base::Fail(base::Errorf("decode worker poll %s: %w", what, reply.error()));
    return reply;
  }
  // List shape: a body [{...}] fills only Commands through the command list's codec, and that
  // codec's error is wrapped with "json" before the poll prefix is added.
  pollReply list;
  if (base::Error err = json::Codec<std::vector<workercore::Command>>().Read(*value, list.Commands))
    return base::Fail(base::Errorf("decode worker poll %s: %w", what, base::Wrap(err, "json")));
  return list;
}

// The owner fields land in the core type's WorkerID, RuntimeID and RouteGeneration;
// RecoveryResolvedAt is decoded and written by the table but not carried over here.
workercore::ExecutionObservation executionObservationWire::Observation() const {
  return workercore::ExecutionObservation{
      .ID = ID,
      .WorkerID = OwnerWorkerID,
      .SessionID = SessionID,
      .CommandID = CommandID,
      .RuntimeID = OwnerRuntimeID,
      .RouteGeneration = OwnerRouteGeneration,
      .ClaimID = ClaimID,
      .Revision = Revision,
      .ClaimAttemptID = ClaimAttemptID,
      .ClaimSequence = ClaimSequence,
      .Phase = Phase,
      .Outcome = Outcome,
      .ResultDisposition = ResultDisposition,
      .RecoveryRequired = RecoveryRequired,
      .TerminalAt = TerminalAt,
  };
}

void executionObservationWire::WriteJSON(json::Writer& writer) const {
  kExecutionObservationJSON.Write(writer, *this);
}
base::Result<executionObservationWire> executionObservationWire::FromJSON(
    const nlohmann::json& value) {
  return kExecutionObservationJSON.Decode(value);
}

void sessionStateWire::WriteJSON(json::Writer& writer) const {
  kSessionStateJSON.Write(writer, *this);
}
base::Result<sessionStateWire> sessionStateWire::FromJSON(const nlohmann::json& value) {
  return kSessionStateJSON.Decode(value);
}

}  // namespace workerhttp
