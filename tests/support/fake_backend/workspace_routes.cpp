/*
 * Registers three GET routes that serve whatever the test stored in state.Workspaces(): the
 * workspace resolution, a skill's record, and a skill's files wrapped as {"files": ...}. Each
 * route answers 404 with its own error code when nothing is stored. The handlers capture the state
 * by reference, so the state must outlive the table.
 */
#include <httplib.h>

#include <nlohmann/json.hpp>

#include "support/fake_backend/routes.h"

namespace fakebackend {

void InstallWorkspaceRoutes(RouteTable& routes, BackendState& state) {
  routes.Add("GET", "/me/workspace/resolve",
             [&state](const RouteRequest&, httplib::Response& reply) {
               // The request is ignored entirely, so every resolve call gets the same stored
               // answer whatever its query.
               std::optional<nlohmann::json> resolution = state.Workspaces().Resolution();
               if (!resolution)
                 return ReplyError(reply, 404, "workspace_not_found", "no resolution");
               ReplyJSON(reply, 200, *resolution);
             });
  routes.Add(
      "GET", "/skills/{id}", [&state](const RouteRequest& request, httplib::Response& reply) {
        std::optional<nlohmann::json> skill = state.Workspaces().Skill(request.Params.at("id"));
        if (!skill) return ReplyError(reply, 404, "skill_not_found", "skill not found");
        ReplyJSON(reply, 200, *skill);
      });
  routes.Add("GET", "/skills/{id}/files",
             [&state](const RouteRequest& request, httplib::Response& reply) {
               std::optional<nlohmann::json> files =
                   state.Workspaces().SkillFiles(request.Params.at("id"));
               // Files are stored apart from the skill's record, so a skill given only through
               // PutSkill still gets 404 here.
               if (!files) return ReplyError(reply, 404, "skill_not_found", "skill not found");
               ReplyJSON(reply, 200, nlohmann::json{{"files", *files}});
             });
}

}  // namespace fakebackend
