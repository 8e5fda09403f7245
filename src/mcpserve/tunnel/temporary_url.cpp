/*
 * Turns the backend's reply to a temporary URL reservation into the agent's tool result. It asks
 * the backend for the tunnel configuration of that reservation, starts the tunnel through the
 * handler's starter with the local port and the reservation's minutes, and adds the reservation's
 * expiry to what the starter returns. A failure before any configuration is known reports only an
 * error; later failures also report active false and the reservation's url.
 */
#include "mcpserve/tunnel/temporary_url.h"

#include <climits>

#include <nlohmann/json.hpp>

#include "mcpserve/backend/backend.h"
#include "mcpserve/backend/tool_arguments.h"

namespace mcpserve {
namespace {

using nlohmann::json;

// A JSON number truncated toward zero and held within int, so a huge value cannot wrap
// into the accepted range; 0 when it is not a number.
int intMember(const json& object, const char* key) {
  return static_cast<int>(std::clamp<std::int64_t>(intValue(object, key, 0), INT_MIN, INT_MAX));
}

ToolResult failed(std::string error) { return ToolResult::FailureReport(json{{"error", error}}); }

ToolResult notActive(const json& reservation, const std::string& error) {
  return ToolResult::FailureReport(
      json{{"active", false}, {"url", memberOrNull(reservation, "url")}, {"error", error}});
}

}  // namespace

ToolResult handleTemporaryURL(BackendHandler& handler, const base::Context& ctx, const json& inputs,
                              const json& reservation) {
  if (!reservation.is_object()) return failed("the Temporary URL API returned an invalid response");
  std::string reservationID = textMember(reservation, "reservation_id");
  if (reservationID.empty()) return failed("the Temporary URL API did not return a reservation");
  // The reservation ID is the only thing sent; a failure here returns the backend call's own
  // message, and no local tunnel has been started.
  auto config = handler.post(ctx, "/me/tunnel/config", json{{"reservation_id", reservationID}});
  if (!config) return failed(config.error().message());
  if (!config->is_object())
    return notActive(reservation, "the tunnel configuration response was invalid");
  // The reservation's local_port wins when it is a number; otherwise the port the agent passed in
  // its inputs is used, and when neither has one, intMember gives 0.
  const json& portFrom = reservation.contains("local_port") && reservation["local_port"].is_number()
                             ? reservation
                             : inputs;
  auto started = handler.temporaryURLStarter()(ctx, *config, intMember(portFrom, "local_port"),
                                               intMember(reservation, "ttl_minutes"));
  if (!started)
    return notActive(reservation, "could not start the local temporary URL tunnel: " +
                                      started.error().message());
  // A starter result that is not an object is replaced by an empty one, so that expires_at can
  // still be added to it.
  json result = started->is_object() ? std::move(*started) : json::object();
  result["expires_at"] = memberOrNull(reservation, "expires_at");
  return ToolResult::Value(std::move(result));
}

}  // namespace mcpserve
