// The checkpoint tools: the calling session's plan, progress and completion, shown to the
// user. A checkpoint the backend is too busy for is sent again, under the same id.
#include <cmath>
#include <string>

#include <nlohmann/json.hpp>

#include "base/concurrency/clock.h"
#include "base/json/writer.h"
#include "base/text/url_escape.h"
#include "mcpserve/backend/backend.h"
#include "mcpserve/backend/backend_error.h"
#include "mcpserve/backend/tool_arguments.h"
#include "mcpserve/sessions/checkpoint.h"
#include "mcpserve/sessions/tool_handlers.h"

namespace mcpserve {
namespace {

using nlohmann::json;

constexpr int kCheckpointAttempts = 3;
// Longer than any call's deadline, which ends the wait first; a bound keeps the wake-up
// time from overflowing the clock's range.
constexpr std::chrono::hours kLongestRetryDelay{24};

// How long to wait before sending again after a 503: its Retry-After, else 1 s.
std::chrono::nanoseconds retryDelay(const backendError& busy) {
  double nanoseconds = std::trunc(busy.RetryAfter * 1e9);
  if (nanoseconds <= 0) return std::chrono::seconds(1);
  if (nanoseconds >= std::chrono::nanoseconds(kLongestRetryDelay).count())
    return kLongestRetryDelay;
  return std::chrono::nanoseconds(static_cast<std::int64_t>(nanoseconds));
}

// Sends the checkpoint's encoded body, again after a 503 (at most three times in all).
base::Error sendCheckpoint(BackendHandler& handler, const base::Context& ctx,
                           const std::string& session, std::string& body) {
  std::string path = "/worker/sessions/" + TRY(base::EscapePathSegment(session)) + "/output";
  for (int attempt = 1;; ++attempt) {
    auto reply = handler.postEncoded(ctx, path, body);
    if (reply) return nullptr;
    const auto* busy = base::As<backendError>(reply.error());
    if (busy == nullptr || busy->Status != 503 || attempt == kCheckpointAttempts)
      return reply.error();
    TRY(handler.clock().SleepFor(ctx, retryDelay(*busy)));
  }
}

// Sends the checkpoint under a fresh id. Its answer names the session and the summary.
base::Result<json> checkpoint(BackendHandler& handler, const base::Context& ctx,
                              const std::string& session, json body, std::string summary) {
  body["client_checkpoint_id"] = newCheckpointID();
  // Encoded once for every attempt, and the value let go: the call waits holding the text.
  std::string encoded = base::json::Encode(body);
  body = json();
  TRY(sendCheckpoint(handler, ctx, session, encoded));
  return json{{"ok", true}, {"session_id", session}, {"summary", std::move(summary)}};
}

// The completion status sent: "complete" or "user_waiting".
std::string completionStatus(const json& arguments) {
  std::string status = stringValue(arguments, "status");
  if (status == "pr_review_waiting" || status == "user_waiting") return "user_waiting";
  return "complete";
}

}  // namespace

base::Result<ToolResult> displayWorkPlan(BackendHandler& handler, const base::Context& ctx,
                                         const ToolInvocation& call) {
  std::string session = handler.sessionID(ctx);
  if (session.empty())
    return refusedResult("a runtime-owned or backend-resolved Quorbel session is required");
  std::string summary = takeStringValue(call.arguments, "one_line_task_summary");
  if (summary.empty()) return refusedResult("one_line_task_summary is required");
  std::string plan = takeStringValue(call.arguments, "plan");
  if (plan.empty()) return refusedResult("plan is required");
  json body{{"plan_summary", summary}, {"plan_detail", std::move(plan)}};
  return ToolResult::Value(
      TRY(checkpoint(handler, ctx, session, std::move(body), std::move(summary))));
}

base::Result<ToolResult> displayWorkProgress(BackendHandler& handler, const base::Context& ctx,
                                             const ToolInvocation& call) {
  std::string session = handler.sessionID(ctx);
  if (session.empty()) return refusedResult(kNoSessionRefusal);
  std::string summary = takeStringValue(call.arguments, "one_line_summary");
  if (summary.empty()) return refusedResult("one_line_summary is required");
  json body{{"progress_summary", summary},
            {"progress_detail", takeStringValue(call.arguments, "detailed_summary")}};
  return ToolResult::Value(
      TRY(checkpoint(handler, ctx, session, std::move(body), std::move(summary))));
}

base::Result<ToolResult> notifyWorkComplete(BackendHandler& handler, const base::Context& ctx,
                                            const ToolInvocation& call) {
  std::string session = handler.sessionID(ctx);
  if (session.empty()) return refusedResult(kNoSessionRefusal);
  std::string summary = takeStringValue(call.arguments, "one_line_summary");
  if (summary.empty()) return refusedResult("one_line_summary is required");
  std::string status = completionStatus(call.arguments);
  json body{{"completion_summary", summary},
            {"completion_detail", takeStringValue(call.arguments, "detailed_summary")},
            {"completion_status", status}};
  if (status == "complete") body["executor_preflight"] = executorPreflight(handler.workDir());
  json answer = TRY(checkpoint(handler, ctx, session, std::move(body), std::move(summary)));
  answer["status"] = status;
  return ToolResult::Value(std::move(answer));
}

}  // namespace mcpserve
