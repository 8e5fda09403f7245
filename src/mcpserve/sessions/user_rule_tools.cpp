// The calling session's user rules, and the use of a secret from the user's vault.
#include <string>

#include <nlohmann/json.hpp>

#include "base/text/url_escape.h"
#include "mcpserve/backend/backend.h"
#include "mcpserve/backend/tool_arguments.h"
#include "mcpserve/sessions/tool_handlers.h"

namespace mcpserve {
namespace {

using nlohmann::json;

// Refusal of recordUserRule when no session is known; listUserRules writes the same text into its
// raw reply.
constexpr const char* kSessionRequired = "current Quorbel session is required";
// Posts one action on the session's rules and merges the backend reply into {ok, session_id}; a
// backend failure becomes an API-error value.
ToolResult userRules(BackendHandler& handler, const base::Context& ctx, const std::string& session,
                     const char* action, std::string rule) {
  auto reply =
      handler.post(ctx, "/me/session-user-rules",
                   json{{"action", action}, {"session_id", session}, {"rule", std::move(rule)}});
  if (!reply) return ToolResult::Value(handler.apiError(reply.error()));
  json result{{"ok", true}, {"session_id", session}};
  mergeResult(result, *reply);
  return ToolResult::Value(std::move(result));
}

}  // namespace

base::Result<ToolResult> recordUserRule(BackendHandler& handler, const base::Context& ctx,
                                        const ToolInvocation& call) {
  std::string session = handler.sessionID(ctx);
  if (session.empty()) return refusedResult(kSessionRequired);
  std::string rule = takeStringValue(call.arguments, "rule");
  // The session is checked before the rule, so a call lacking both reports the missing session.
  if (rule.empty()) return refusedResult("rule is required");
  return userRules(handler, ctx, session, "record", std::move(rule));
}

base::Result<ToolResult> listUserRules(BackendHandler& handler, const base::Context& ctx,
                                       const ToolInvocation&) {
  std::string session = handler.sessionID(ctx);
  // Raw, so its keys keep this order.
  if (session.empty())
    return ToolResult::RawJSON(
        R"({"ok":false,"error":"current Quorbel session is required","rules":[]})");
  // Listing sends an empty rule, since the request body always has the rule member.
  return userRules(handler, ctx, session, "list", "");
}

// The backend's reply is never handed on: it may carry the secret, which must not reach
// the agent's transcript.
base::Result<ToolResult> useUserSecret(BackendHandler& handler, const base::Context& ctx,
                                       const ToolInvocation& call) {
  std::string session = handler.sessionID(ctx);
  // Refuses with the shared session refusal, unlike the rule tools' own text.
  if (session.empty()) return refusedResult(kNoSessionRefusal);
  std::string secretRef = stringValue(call.arguments, "secret_ref");
  if (secretRef.empty()) return refusedResult("secret_ref is required");
  // The name may be empty and is sent as given.
  std::string name = stringValue(call.arguments, "name");
  // Unlike the other tools here, an escaping or backend failure leaves through TRY as an error
  // rather than as an API-error value.
  std::string path = "/me/sessions/" + TRY(base::EscapePathSegment(session)) + "/vault-secrets";
  TRY(handler.post(ctx, path, json{{"secret_ref", secretRef}, {"name", name}}));
  // The answer echoes only the inputs, ok and the session.
  return ToolResult::Value(
      json{{"ok", true}, {"session_id", session}, {"secret_ref", secretRef}, {"name", name}});
}

}  // namespace mcpserve
