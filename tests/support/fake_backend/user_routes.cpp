#include <httplib.h>

#include <nlohmann/json.hpp>

#include "support/fake_backend/routes.h"

namespace fakebackend {

void InstallUserRoutes(RouteTable& routes, BackendState& state) {
  routes.Add("GET", "/me/sessions/resolve-native",
             [&state](const RouteRequest& request, httplib::Response& reply) {
               std::optional<std::string> session =
                   state.Users().ResolveNative(request.HTTP.get_param_value("native_session_id"));
               nlohmann::json answer = nlohmann::json::object();
               if (session) answer["session_id"] = *session;
               ReplyJSON(reply, 200, answer);
             });
  routes.Add("GET", "/me/sessions", [&state](const RouteRequest&, httplib::Response& reply) {
    ReplyJSON(reply, 200, nlohmann::json{{"sessions", state.Users().Sessions()}});
  });
  // Checkpoints are read back from the request log.
  routes.Add("POST", "/worker/sessions/{id}/output",
             [](const RouteRequest&, httplib::Response& reply) {
               ReplyJSON(reply, 200, nlohmann::json{{"accepted", true}});
             });
  routes.Add("POST", "/me/sessions/{id}/input",
             [&state](const RouteRequest& request, httplib::Response& reply) {
               const std::string& id = request.Params.at("id");
               if (!state.Users().AddInput(id, request.HTTP.body))
                 return ReplyError(reply, 404, "session_not_found", "session not found");
               ReplyJSON(reply, 200, nlohmann::json{{"accepted", true}, {"session_id", id}});
             });
}

}  // namespace fakebackend
