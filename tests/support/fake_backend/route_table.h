// The fake backend's own router: routes named by method and a path pattern whose
// "{name}" segments capture one escaped path segment each, and whose last segment may be
// "{name*}", capturing the rest of the path ("/" followed by its decoded segments, "/"
// when there are none).
#pragma once

#include <functional>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json_fwd.hpp>

namespace httplib {
struct Request;
struct Response;
}  // namespace httplib

namespace fakebackend {

struct RouteRequest {
  const httplib::Request& HTTP;
  // The captured segments, percent-decoded, by the names in the pattern.
  std::map<std::string, std::string> Params;
};

using RouteHandler = std::function<void(const RouteRequest& request, httplib::Response& reply)>;

// Filled before the server starts, then only read (from any server thread).
class RouteTable {
 public:
  // pattern: "/me/files/{id}/content".
  void Add(std::string method, std::string pattern, RouteHandler handler);
  // Runs the route for this method and escaped path; false when none matches.
  bool Dispatch(const httplib::Request& request, std::string_view path,
                httplib::Response& reply) const;

 private:
  struct route {
    std::string method;
    std::vector<std::string> segments;
    RouteHandler handler;
  };
  std::vector<route> routes_;
};

// The backend's error envelope {"code","detail"}, each left out when empty.
nlohmann::json ErrorEnvelope(std::string_view code, std::string_view detail);
// A JSON reply with this status.
void ReplyJSON(httplib::Response& reply, int status, const nlohmann::json& value);
// ErrorEnvelope as a JSON reply with this status.
void ReplyError(httplib::Response& reply, int status, std::string_view code,
                std::string_view detail);

}  // namespace fakebackend
