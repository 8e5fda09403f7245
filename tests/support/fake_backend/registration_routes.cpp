/*
 * Connects the worker registration and device authorization endpoints to the shared state. Each
 * handler passes the raw body on and replies with whatever status and body the state returns.
 */
#include <httplib.h>

#include "support/fake_backend/routes.h"

namespace fakebackend {

void InstallRegistrationRoutes(RouteTable& routes, BackendState& state) {
  routes.Add("POST", "/worker/register",
             [&state](const RouteRequest& request, httplib::Response& reply) {
               // httplib returns "" for a missing header, and Register treats an empty credential
               // as no proof.
               RegistrationState::Reply answer = state.Registrations().Register(
                   request.HTTP.body, request.HTTP.get_header_value("X-Quorbel-Worker-Credential"));
               ReplyJSON(reply, answer.Status, answer.Body);
             });
}

void InstallDeviceAuthRoutes(RouteTable& routes, BackendState& state) {
  routes.Add("POST", "/auth/device/start",
             [&state](const RouteRequest& request, httplib::Response& reply) {
               // Device start also receives the registration state.
               DeviceAuthState::Reply answer =
                   state.Devices().Start(request.HTTP.body, state.Registrations());
               ReplyJSON(reply, answer.Status, answer.Body);
             });
  routes.Add("POST", "/auth/device/token",
             [&state](const RouteRequest& request, httplib::Response& reply) {
               DeviceAuthState::Reply answer = state.Devices().Token(request.HTTP.body);
               ReplyJSON(reply, answer.Status, answer.Body);
             });
}

}  // namespace fakebackend
