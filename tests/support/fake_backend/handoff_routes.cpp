/*
 * Serves the two handoff endpoints from the shared backend state: one seals a fresh proven poll
 * credential for the worker a handoff stops, and the other reports the stored owner of a session.
 */
#include <httplib.h>

#include "support/fake_backend/registration_state.h"
#include "support/fake_backend/routes.h"

namespace fakebackend {

void InstallHandoffRoutes(RouteTable& routes, BackendState& state) {
  routes.Add("POST", "/worker/runtime/handoffs/{id}/source-reporting-credential",
             [&state](const RouteRequest& request, httplib::Response& reply) {
               const std::string& handoffID = request.Params.at("id");
               // The body is recorded before any lookup, so a test sees the request even when the
               // reply is a 404.
               state.Handoffs().RecordCredentialRequest(handoffID, request.HTTP.body);
               std::optional<std::string> workerID = state.Handoffs().HandoffWorker(handoffID);
               std::optional<std::string> key =
                   workerID ? state.Registrations().PollPublicKey(*workerID) : std::nullopt;
               // The same 404 answers both an unknown handoff and a handoff whose worker never
               // registered a poll key.
               if (!key)
                 return ReplyError(reply, 404, "runtime_handoff_not_found",
                                   "runtime handoff not found");
               // PollPublicKey just found this worker, so a credential comes back. Issuing it
               // replaces the worker's proven credential and expiry, and the envelope is sealed to
               // the key the worker registered.
               std::string credential = *state.Registrations().IssueProvenCredential(*workerID);
               ReplyJSON(reply, 200,
                         {{"worker_id", *workerID},
                          {"poll_credential_envelope", SealedEnvelope(credential, *key)}});
             });
  routes.Add("GET", "/worker/sessions/{id}/state",
             [&state](const RouteRequest& request, httplib::Response& reply) {
               std::optional<nlohmann::json> owner =
                   state.Handoffs().SessionOwner(request.Params.at("id"));
               if (!owner) return ReplyError(reply, 404, "session_not_found", "session not found");
               ReplyJSON(reply, 200, *owner);
             });
}

}  // namespace fakebackend
