// The work-graph tools: a worker's graph and its pages of sessions and relations, handed
// on as the backend answers them.
#include <string>

#include <nlohmann/json.hpp>

#include "base/text/url_escape.h"
#include "mcpserve/backend/backend.h"
#include "mcpserve/backend/tool_arguments.h"
#include "mcpserve/sessions/tool_handlers.h"

namespace mcpserve {
namespace {

// The backend's reply, or {"ok": false, "error"} when the request fails.
ToolResult replyOrError(BackendHandler& handler, const base::Result<nlohmann::json>& reply) {
  if (!reply) return ToolResult::Value(handler.apiError(reply.error()));
  return ToolResult::Value(*reply);
}

// "/me/workers/<worker_id>/work-graph". An id of "." or ".." would name another route
// once the path is cleaned, so it is refused like a failed request.
base::Result<std::string> workGraphPath(const ToolInvocation& call) {
  std::string worker = TRY(base::EscapePathSegment(stringValue(call.arguments, "worker_id")));
  return "/me/workers/" + worker + "/work-graph";
}

base::Result<ToolResult> listWorkGraph(BackendHandler& handler, const base::Context& ctx,
                                       const ToolInvocation& call, const char* listing) {
  auto path = workGraphPath(call);
  if (!path) return ToolResult::Value(handler.apiError(path.error()));
  base::QueryValues query{{"limit", {std::to_string(intValue(call.arguments, "limit", 200))}}};
  for (const char* key : {"cursor", "session_id"})
    if (std::string value = stringValue(call.arguments, key); !value.empty()) query[key] = {value};
  return replyOrError(handler, handler.get(ctx, *path + listing, query));
}

}  // namespace

base::Result<ToolResult> getWorkerWorkGraph(BackendHandler& handler, const base::Context& ctx,
                                            const ToolInvocation& call) {
  auto path = workGraphPath(call);
  if (!path) return ToolResult::Value(handler.apiError(path.error()));
  return replyOrError(handler, handler.get(ctx, *path));
}

base::Result<ToolResult> listWorkGraphSessions(BackendHandler& handler, const base::Context& ctx,
                                               const ToolInvocation& call) {
  return listWorkGraph(handler, ctx, call, "/sessions");
}

base::Result<ToolResult> listWorkGraphRelations(BackendHandler& handler, const base::Context& ctx,
                                                const ToolInvocation& call) {
  return listWorkGraph(handler, ctx, call, "/relations");
}

}  // namespace mcpserve
