/*
 * Serves the API catalogue and the media job states from CatalogState. An unknown API or job gets
 * a 404 error body.
 */
#include <httplib.h>

#include <nlohmann/json.hpp>

#include "support/fake_backend/routes.h"

namespace fakebackend {

void InstallCatalogRoutes(RouteTable& routes, BackendState& state) {
  routes.Add("GET", "/apis", [&state](const RouteRequest&, httplib::Response& reply) {
    ReplyJSON(reply, 200, state.Catalog().APIs());
  });
  routes.Add("GET", "/apis/{id}", [&state](const RouteRequest& request, httplib::Response& reply) {
    std::optional<nlohmann::json> api = state.Catalog().API(request.Params.at("id"));
    if (!api) return ReplyError(reply, 404, "api_not_found", "unknown API");
    ReplyJSON(reply, 200, *api);
  });
  routes.Add("GET", "/media/jobs/{id}",
             [&state](const RouteRequest& request, httplib::Response& reply) {
               // Each GET advances the job by one step, so repeated polls of one id walk through
               // the scripted states.
               auto job = state.Catalog().NextMediaJobState(request.Params.at("id"));
               if (!job) return ReplyError(reply, 404, "job_not_found", "unknown job");
               ReplyJSON(reply, 200, *job);
             });
}

}  // namespace fakebackend
