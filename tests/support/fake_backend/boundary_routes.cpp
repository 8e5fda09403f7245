/*
 * Registers the turn-boundary routes. Two GETs read a boundary and its inputs, and three PUTs
 * apply a change using the request body. Every handler passes the path's sid and bid to the
 * matching TurnBoundaryState method and sends back the status and body that method returns.
 */
#include <httplib.h>

#include "support/fake_backend/routes.h"

namespace fakebackend {

void InstallBoundaryRoutes(RouteTable& routes, BackendState& state) {
  constexpr std::string_view kBoundary = "/worker/sessions/{sid}/turn-boundaries/{bid}";
  using Change = TurnBoundaryState::Reply (TurnBoundaryState::*)(
      const std::string&, const std::string&, const std::string&);
  auto answer = [](httplib::Response& reply, const TurnBoundaryState::Reply& result) {
    ReplyJSON(reply, result.Status, result.Body);
  };
  routes.Add("GET", std::string(kBoundary),
             [&state, answer](const RouteRequest& request, httplib::Response& reply) {
               answer(reply,
                      state.Boundaries().Read(request.Params.at("sid"), request.Params.at("bid")));
             });
  routes.Add("GET", std::string(kBoundary) + "/inputs",
             [&state, answer](const RouteRequest& request, httplib::Response& reply) {
               answer(reply, state.Boundaries().Inputs(request.Params.at("sid"),
                                                       request.Params.at("bid")));
             });
  const std::pair<const char*, Change> changes[] = {
      {"/result-receipt", &TurnBoundaryState::ResultReceipt},
      {"/successor", &TurnBoundaryState::Successor},
      {"/input-receipt", &TurnBoundaryState::InputReceipt},
  };
  for (const auto& [step, change] : changes)
    routes.Add("PUT", std::string(kBoundary) + step,
               [&state, answer, change](const RouteRequest& request, httplib::Response& reply) {
                 answer(reply,
                        (state.Boundaries().*change)(request.Params.at("sid"),
                                                     request.Params.at("bid"), request.HTTP.body));
               });
}

}  // namespace fakebackend
