#include <httplib.h>

#include "support/fake_backend/routes.h"

namespace fakebackend {

void InstallFileRoutes(RouteTable& routes, BackendState& state) {
  routes.Add("GET", "/me/files/{id}/content",
             [&state](const RouteRequest& request, httplib::Response& reply) {
               std::optional<std::string> bytes = state.File(request.Params.at("id"));
               if (!bytes) return ReplyError(reply, 404, "file_not_found", "file not found");
               reply.status = 200;
               reply.set_content(*bytes, "application/octet-stream");
             });
}

}  // namespace fakebackend
