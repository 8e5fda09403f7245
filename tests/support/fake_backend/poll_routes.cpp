/*
 * Serves the worker's poll, execution observations and a user's session lifecycle, all read from
 * the shared backend state.
 */
#include <httplib.h>

#include "support/fake_backend/routes.h"

namespace fakebackend {

void InstallPollRoutes(RouteTable& routes, BackendState& state) {
  routes.Add("GET", "/worker/poll", [&state](const RouteRequest&, httplib::Response& reply) {
    // A command counts as unclaimed while its execution exists and is still in phase "pending".
    // This predicate runs under the poll state's lock.
    ReplyJSON(reply, 200, state.Polls().Take([&state](const std::string& executionID) {
      std::optional<FakeExecution> execution = state.Executions().Get(executionID);
      return execution && execution->Phase == "pending";
    }));
  });
  routes.Add("GET", "/worker/session-executions/{id}",
             [&state](const RouteRequest& request, httplib::Response& reply) {
               ExecutionState::Reply seen = state.Executions().Observe(request.Params.at("id"));
               // Both the status and the body come from the execution state, which decides the
               // answer.
               ReplyJSON(reply, seen.Status, seen.Body);
             });
  routes.Add("GET", "/me/sessions/{id}/state",
             [&state](const RouteRequest& request, httplib::Response& reply) {
               const std::string& id = request.Params.at("id");
               std::optional<std::string> lifecycle = state.Users().Lifecycle(id);
               // A session with no recorded lifecycle is answered as not found.
               if (!lifecycle)
                 return ReplyError(reply, 404, "session_not_found", "session not found");
               ReplyJSON(reply, 200, nlohmann::json{{"session_id", id}, {"lifecycle", *lifecycle}});
             });
}

}  // namespace fakebackend
