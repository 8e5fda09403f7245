// The tools that act on other sessions: start one on a worker, wait for it to start, and
// send it input.
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/sprintf.h"
#include "base/text/strings.h"
#include "base/text/url_escape.h"
#include "mcpserve/backend/backend.h"
#include "mcpserve/backend/identity.h"
#include "mcpserve/backend/repository.h"
#include "mcpserve/backend/tool_arguments.h"
#include "mcpserve/sessions/tool_handlers.h"

namespace mcpserve {
namespace {

using nlohmann::json;

// The optional texts start_agent_session sends on when they are given.
constexpr auto kOptionalStartMembers = std::span(kStartAgentSessionMembers).subspan(3);

// True when the text splits at every slash into exactly two non-empty parts: "a/b" passes, while
// "a/b/c", "a/" and "/b" fail.
bool ownerAndRepository(const std::string& repository) {
  std::vector<std::string_view> parts;
  std::string_view rest = repository;
  // Consecutive slashes produce empty parts, so "a//b" has three parts and fails.
  for (std::size_t slash; (slash = rest.find('/')) != std::string_view::npos;) {
    parts.push_back(rest.substr(0, slash));
    rest.remove_prefix(slash + 1);
  }
  parts.push_back(rest);
  return parts.size() == 2 && !parts[0].empty() && !parts[1].empty();
}

// "/me/sessions/<id>" and the rest; an id that names another route is refused.
base::Result<std::string> sessionPath(const std::string& sessionID, std::string_view rest) {
  // The escaped id goes in as one path segment; an escaping failure returns its error through TRY.
  return "/me/sessions/" + TRY(base::EscapePathSegment(sessionID)) + std::string(rest);
}

}  // namespace

// The body always asks for require_inactive_directory, and the request carries the prompt-relay
// header set to mcp_new_session.
base::Result<ToolResult> startAgentSession(BackendHandler& handler, const base::Context& ctx,
                                           const ToolInvocation& call) {
  std::string worker = stringValue(call.arguments, "worker_id");
  // The worker is checked first, so a call missing both worker and repository reports only
  // worker_id.
  if (worker.empty()) return refusedResult("worker_id is required");
  // Untrimmed: the ".git" suffix is looked for before trimming.
  auto given = call.arguments.find("github_repository");
  // A non-text github_repository is treated as empty text.
  std::string repository = normalizeRepository(
      given != call.arguments.end() && given->is_string() ? given->get<std::string>() : "");
  if (!ownerAndRepository(repository))
    return refusedResult("github_repository must be owner/repo or a GitHub URL");
  json body{{"github_repository", repository},
            {"prompt", takeStringValue(call.arguments, "prompt")},
            {"require_inactive_directory", true}};
  // Only non-empty texts are copied, so an empty "dir" sends no dir member at all.
  for (std::string_view key : kOptionalStartMembers)
    if (std::string value = takeStringValue(call.arguments, key); !value.empty())
      body[key] = std::move(value);
  // Caller-given requester ids win; the calling session and the runtime agent id fill them only
  // when absent and non-empty.
  if (!body.contains("requester_session_id"))
    if (std::string session = handler.sessionID(ctx); !session.empty())
      body["requester_session_id"] = session;
  if (!body.contains("requester_agent_id"))
    if (std::string agent = runtimeAgentID(); !agent.empty()) body["requester_agent_id"] = agent;
  auto path = base::EscapePathSegment(worker);
  // Escaping and backend failures are answered as API-error values, not as refusals.
  if (!path) return ToolResult::Value(handler.apiError(path.error()));
  auto reply =
      handler.requestWithHeaders(ctx, "POST", "/me/workers/" + *path + "/run", {}, std::move(body),
                                 {{"X-Quorbel-Prompt-Relay", "mcp_new_session"}});
  if (!reply) return ToolResult::Value(handler.apiError(reply.error()));
  // A non-object reply, or one without "id", gives a null session_id while ok stays true.
  json id = reply->is_object() && reply->contains("id") ? (*reply)["id"] : json(nullptr);
  return ToolResult::Value(json{
      {"ok", true}, {"session_id", id}, {"session", reply->is_object() ? *reply : json(nullptr)}});
}

base::Result<ToolResult> waitSessionStart(BackendHandler& handler, const base::Context& ctx,
                                          const ToolInvocation& call) {
  std::string session = stringValue(call.arguments, "session_id");
  if (session.empty()) return refusedResult("session_id is required");
  // Default 60; the accepted range is 1 to 60 inclusive, so 0 and 61 are refused.
  std::int64_t timeout = intValue(call.arguments, "timeout_seconds", 60);
  if (timeout < 1 || timeout > 60) return refusedResult("timeout_seconds must be between 1 and 60");
  auto path = sessionPath(session, "/wait-start");
  if (!path) return ToolResult::Value(handler.apiError(path.error()));
  // The validated timeout is passed on as a query value, and the backend's reply is merged into a
  // result that starts with ok true.
  auto reply = handler.get(ctx, *path, {{"timeout_seconds", {std::to_string(timeout)}}});
  if (!reply) return ToolResult::Value(handler.apiError(reply.error()));
  json result{{"ok", true}};
  mergeResult(result, *reply);
  return ToolResult::Value(std::move(result));
}

base::Result<ToolResult> sendSessionInput(BackendHandler& handler, const base::Context& ctx,
                                          const ToolInvocation& call) {
  std::string session = stringValue(call.arguments, "session_id");
  // Every failure here, including a bad id or a backend error, is answered as an ok false value
  // naming the session, never as a refusal.
  auto failed = [&](const std::string& message) {
    return ToolResult::Value(json{{"ok", false}, {"session_id", session}, {"error", message}});
  };
  if (session.empty()) return failed("session_id is required");
  std::string prompt = takeStringValue(call.arguments, "prompt");
  if (prompt.empty()) return failed("prompt is required");
  json body{{"prompt", std::move(prompt)}};
  if (std::string command = takeStringValue(call.arguments, "client_command_id"); !command.empty())
    body["client_command_id"] = std::move(command);
  auto path = sessionPath(session, "/input");
  if (!path) return failed(path.error().message());
  auto reply = handler.requestWithHeaders(ctx, "POST", *path, {}, std::move(body),
                                          {{"X-Quorbel-Prompt-Relay", "mcp_session_input"}});
  if (!reply) return failed(reply.error().message());
  // Success reports only that the input was queued; nothing of the backend's reply is returned.
  return ToolResult::Value(json{{"ok", true}, {"session_id", session}, {"queued", true}});
}

}  // namespace mcpserve
