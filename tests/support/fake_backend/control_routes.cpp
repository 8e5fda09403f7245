// The "/_fake/" routes with which a test steers a fake backend that runs as its own
// program.
#include <httplib.h>

#include <nlohmann/json.hpp>

#include "base/json/reader.h"
#include "support/fake_backend/fake_backend_server.h"
#include "support/fake_backend/json_members.h"

namespace fakebackend {
namespace {

// {"method","path","fault":{...}}.
base::Error addFault(FaultScript& faults, const std::string& body) {
  // Each TRY returns early with the parse or validation error, and the POST handler sends that
  // error back as a 400.
  nlohmann::json value = TRY(base::json::Parse(body));
  base::json::ObjectReader object = TRY(base::json::ObjectReader::From(value));
  TRY(object.RefuseUnknown({"method", "path", "fault"}));
  // method and path are optional and become empty strings when absent, while fault is required
  // below.
  RouteMatch match{TRY(object.String("method")).value_or(""),
                   TRY(object.String("path")).value_or("")};
  const nlohmann::json* fault = object.Find("fault");
  if (fault == nullptr) return base::New("fault is required");
  faults.Add(std::move(match), TRY(Fault::FromJSON(*fault)));
  return nullptr;
}

}  // namespace

void FakeBackendServer::installControlRoutes() {
  // ?path= keeps only the requests to that escaped path (any method): a bench that waits
  // for one request then copies no other body, nor holds the log from the requests it
  // measures while it does.
  controlRoutes_.Add(
      "GET", "/_fake/requests", [this](const RouteRequest& request, httplib::Response& reply) {
        const std::vector<RecordedRequest> recorded =
            request.HTTP.has_param("path") ? log_.Matching("", request.HTTP.get_param_value("path"))
                                           : log_.All();
        // The reply is always a JSON array, which is empty when nothing matched.
        nlohmann::json requests = nlohmann::json::array();
        for (const RecordedRequest& one : recorded) requests.push_back(one.ToJSON());
        ReplyJSON(reply, 200, requests);
      });
  // The state is serialized again on each request, so it reflects every change made so far.
  controlRoutes_.Add("GET", "/_fake/state", [this](const RouteRequest&, httplib::Response& reply) {
    ReplyJSON(reply, 200, state_.ToJSON());
  });
  controlRoutes_.Add("POST", "/_fake/dump", [this](const RouteRequest&, httplib::Response& reply) {
    // A failed dump answers 500 with the error message, and a successful one answers an empty
    // object.
    if (base::Error err = DumpState()) return ReplyError(reply, 500, "dump_failed", err.message());
    ReplyJSON(reply, 200, nlohmann::json::object());
  });
  controlRoutes_.Add("POST", "/_fake/faults",
                     [this](const RouteRequest& request, httplib::Response& reply) {
                       // The whole fault is checked before Add is called, so a rejected request
                       // leaves the fault script unchanged.
                       if (base::Error err = addFault(faults_, request.HTTP.body))
                         return ReplyError(reply, 400, "invalid_fault", err.message());
                       ReplyJSON(reply, 200, nlohmann::json::object());
                     });
  controlRoutes_.Add("DELETE", "/_fake/faults",
                     [this](const RouteRequest&, httplib::Response& reply) {
                       // Clears every scripted fault, so later requests see none until more are
                       // added.
                       faults_.Clear();
                       ReplyJSON(reply, 200, nlohmann::json::object());
                     });
  controlRoutes_.Add("POST", "/_fake/commands",
                     [this](const RouteRequest& request, httplib::Response& reply) {
                       // A body that does not parse as a JSON object is refused with a 400 before
                       // the state is touched.
                       std::optional<nlohmann::json> command = ParseObject(request.HTTP.body);
                       if (!command)
                         return ReplyError(reply, 400, "invalid_command", "not a JSON object");
                       // Offering the command may also register its execution, so a test can
                       // script both the execution and its command in one request.
                       state_.OfferCommand(*command);
                       ReplyJSON(reply, 200, nlohmann::json::object());
                     });
  controlRoutes_.Add("PUT", "/_fake/files/{id}",
                     [this](const RouteRequest& request, httplib::Response& reply) {
                       // The raw body bytes are stored as the file, replacing any file already
                       // under that id.
                       state_.PutFile(request.Params.at("id"), request.HTTP.body);
                       ReplyJSON(reply, 200, nlohmann::json::object());
                     });
}

}  // namespace fakebackend
