/*
 * Registers the worker-side execution and event routes. Each forwards its path captures and the
 * raw body to ExecutionState or EventState and writes back the status and JSON body they return.
 * The terminal commit additionally hands CommitTerminal a callback that appends the body's event
 * batches through EventState and turns a refusal there into the commit's reply.
 */
#include <httplib.h>

#include "support/fake_backend/routes.h"

namespace fakebackend {

void InstallExecutionRoutes(RouteTable& routes, BackendState& state) {
  // Copied into every route; it writes the state's status and body unchanged.
  auto answer = [](httplib::Response& reply, const ExecutionState::Reply& result) {
    ReplyJSON(reply, result.Status, result.Body);
  };
  routes.Add("POST", "/worker/commands/{id}/receipt",
             [&state, answer](const RouteRequest& request, httplib::Response& reply) {
               answer(reply,
                      state.Executions().Receipt(request.Params.at("id"), request.HTTP.body));
             });
  // Added before the generic {action} route because Dispatch runs the first match. Otherwise
  // "terminal-commit" would be captured as an action and sent to Transition.
  routes.Add("POST", "/worker/session-executions/{id}/terminal-commit",
             [&state, answer](const RouteRequest& request, httplib::Response& reply) {
               auto precommit =
                   [&state](const nlohmann::json& body) -> std::optional<ExecutionState::Reply> {
                 std::vector<nlohmann::json> batches;
                 // A missing or non-array "event_batches" gives an empty list, which is still
                 // passed to AppendAll. Likewise, an absent "session_id" is passed as an empty id.
                 if (auto found = body.find("event_batches");
                     found != body.end() && found->is_array())
                   batches.assign(found->begin(), found->end());
                 auto refused = state.Events().AppendAll(body.value("session_id", ""), batches);
                 // Returns nullopt when EventState accepts the batches. A refusal becomes an
                 // ExecutionState reply carrying EventState's status and body.
                 if (!refused) return std::nullopt;
                 return ExecutionState::Reply{refused->Status, refused->Body};
               };
               answer(reply, state.Executions().CommitTerminal(request.Params.at("id"),
                                                               request.HTTP.body, precommit));
             });
  routes.Add("POST", "/worker/session-executions/{id}/{action}",
             [&state, answer](const RouteRequest& request, httplib::Response& reply) {
               answer(reply,
                      state.Executions().Transition(
                          request.Params.at("id"), request.Params.at("action"), request.HTTP.body));
             });
  routes.Add("POST", "/worker/sessions/{sid}/turn-boundaries/{bid}/session-executions/claim",
             [&state, answer](const RouteRequest& request, httplib::Response& reply) {
               answer(reply,
                      state.Executions().ClaimCohort(request.Params.at("sid"),
                                                     request.Params.at("bid"), request.HTTP.body));
             });
}

void InstallEventRoutes(RouteTable& routes, BackendState& state) {
  routes.Add("POST", "/worker/sessions/{sid}/events",
             [&state](const RouteRequest& request, httplib::Response& reply) {
               // EventState receives the raw body text and decides the status itself.
               EventState::Reply answer =
                   state.Events().Append(request.Params.at("sid"), request.HTTP.body);
               ReplyJSON(reply, answer.Status, answer.Body);
             });
}

}  // namespace fakebackend
