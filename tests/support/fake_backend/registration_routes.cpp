#include <httplib.h>

#include "support/fake_backend/routes.h"

namespace fakebackend {

void InstallRegistrationRoutes(RouteTable& routes, BackendState& state) {
  routes.Add("POST", "/worker/register",
             [&state](const RouteRequest& request, httplib::Response& reply) {
               RegistrationState::Reply answer = state.Registrations().Register(
                   request.HTTP.body, request.HTTP.get_header_value("X-Quorbel-Worker-Credential"));
               ReplyJSON(reply, answer.Status, answer.Body);
             });
}

}  // namespace fakebackend
