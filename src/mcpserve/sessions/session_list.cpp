// list_agent_sessions: every page of the user's sessions, compacted, newest first.
#include "mcpserve/sessions/session_list.h"

#include <algorithm>
#include <string>

#include <nlohmann/json.hpp>

#include "mcpserve/backend/backend.h"
#include "mcpserve/backend/tool_arguments.h"
#include "mcpserve/sessions/tool_handlers.h"

namespace mcpserve {
namespace {

// Cap on rows gathered across all pages, also sent as each page's limit.
constexpr std::size_t kMaxRows = 200;

using nlohmann::json;

// An empty or absent text member yields the fallback, so "kind" reads "normal" and "compact_mode"
// reads "auto" when unset.
std::string textOr(const json& row, const char* key, const char* fallback) {
  std::string value = textMember(row, key);
  return value.empty() ? fallback : value;
}

// True only for a boolean true; a string "true" or a number counts as false.
bool flag(const json& row, const char* key) {
  auto found = row.find(key);
  return found != row.end() && found->is_boolean() && found->get<bool>();
}

// The first key with non-empty text wins, in the order given.
std::string firstText(const json& row, std::initializer_list<const char*> keys) {
  for (const char* key : keys) {
    std::string value = textMember(row, key);
    if (!value.empty()) return value;
  }
  return "";
}

// display_state wins; status is used only when display_state is empty or absent.
std::string displayState(const json& row) {
  std::string state = textMember(row, "display_state");
  return state.empty() ? textMember(row, "status") : state;
}

// With a lifecycle and a boolean idle, a row is ended when archived, deleted or its
// completion_status is complete, whatever idle's value; otherwise it falls back to the display
// state.
bool ended(const json& row) {
  auto idle = row.find("idle");
  std::string lifecycle = textMember(row, "lifecycle");
  if (!lifecycle.empty() && idle != row.end() && idle->is_boolean())
    return lifecycle == "archived" || lifecycle == "deleted" ||
           textMember(row, "completion_status") == "complete";
  std::string state = displayState(row);
  // For example, a row without lifecycle whose display_state is "stopped" is ended, while any
  // state outside these four is not.
  return state == "done" || state == "stopped" || state == "error" || state == "disconnected";
}

base::Error refusal(const char* message) { return base::New(message); }

}  // namespace

base::Result<std::vector<json>> sessionRows(const json& reply) {
  if (!reply.is_object()) return base::Fail(refusal("session list response is not an object"));
  auto sessions = reply.find("sessions");
  std::vector<json> rows;
  // An absent or null "sessions" is an empty page, not a failure.
  if (sessions == reply.end() || sessions->is_null()) return rows;
  if (!sessions->is_array())
    return base::Fail(refusal("session list response sessions is not a list"));
  for (const json& element : *sessions)
    if (element.is_object()) rows.push_back(element);
  return rows;
}

std::optional<json> compactSession(const json& row, bool includeEnded) {
  if (!includeEnded && ended(row)) return std::nullopt;
  std::string state = displayState(row);
  std::string completion = textMember(row, "completion_status");
  // pr_review_waiting is reported as user_waiting; other completion values pass through unchanged.
  if (completion == "pr_review_waiting") completion = "user_waiting";
  // status and display_state carry the same resolved state, while legacy_status keeps the raw
  // status.
  return json{
      {"id", memberOrNull(row, "id")},
      {"worker_id", memberOrNull(row, "worker_id")},
      {"kind", textOr(row, "kind", "normal")},
      {"tool", memberOrNull(row, "tool")},
      {"model", textMember(row, "model")},
      {"status", state},
      {"legacy_status", textMember(row, "status")},
      {"lifecycle", textMember(row, "lifecycle")},
      {"attention", textMember(row, "attention")},
      {"display_state", state},
      {"queued", flag(row, "queued")},
      {"idle", memberOrNull(row, "idle")},
      {"quiescence_blockers", listMember(row, "quiescence_blockers")},
      {"allowed_operations", listMember(row, "allowed_operations")},
      {"snapshot_revision", textMember(row, "snapshot_revision")},
      {"result_disposition", textMember(row, "result_disposition")},
      {"terminal_outcome", textMember(row, "terminal_outcome")},
      {"recovery_required", flag(row, "recovery_required")},
      {"pinned", flag(row, "pinned")},
      {"hidden", flag(row, "hidden")},
      {"completion_status", completion},
      {"compact_mode", textOr(row, "compact_mode", "auto")},
      {"dir", textMember(row, "dir")},
      {"temporary_dir", flag(row, "temporary_dir")},
      {"assigned_actor_role", textMember(row, "assigned_actor_role")},
      {"active_actor_role", textMember(row, "active_actor_role")},
      {"github_repository", textMember(row, "github_repository")},
      {"task_id", textMember(row, "task_id")},
      {"requester_session_id", textMember(row, "requester_session_id")},
      {"plan_summary", textMember(row, "plan_summary")},
      {"progress_summary", textMember(row, "progress_summary")},
      {"completion_summary", textMember(row, "completion_summary")},
      {"summary", firstText(row, {"plan_summary", "completion_summary", "progress_summary"})},
      {"updated_at", textMember(row, "updated_at")},
  };
}

base::Result<ToolResult> listAgentSessions(BackendHandler& handler, const base::Context& ctx,
                                           const ToolInvocation& call) {
  // Ended sessions are included unless include_ended says otherwise, and the backend is asked for
  // "all" or "active" to match.
  bool includeEnded = boolValue(call.arguments, "include_ended", true);
  // A limit of 0 or below leaves the list untrimmed.
  std::int64_t limit = intValue(call.arguments, "limit", 0);
  base::QueryValues query{{"view", {"summary"}},
                          {"status", {includeEnded ? "all" : "active"}},
                          {"limit", {std::to_string(kMaxRows)}}};
  if (std::string worker = stringValue(call.arguments, "worker_id"); !worker.empty())
    query["worker_id"] = {worker};
  std::vector<json> rows;
  for (;;) {
    // A transport failure propagates through TRY, while a malformed body is answered as an
    // API-error value below.
    json reply = TRY(handler.get(ctx, "/me/sessions", query));
    auto page = sessionRows(reply);
    if (!page) return ToolResult::Value(handler.apiError(page.error()));
    rows.insert(rows.end(), page->begin(), page->end());
    // More than 200 rows across pages fails, e.g. pages of 150 and 150 give 300.
    if (rows.size() > kMaxRows)
      return ToolResult::Value(
          handler.apiError(refusal("session list exceeds the maximum of 200 rows")));
    auto hasMore = reply.find("has_more");
    if (hasMore == reply.end() || !hasMore->is_boolean() || !hasMore->get<bool>()) break;
    // Exactly 200 rows with has_more still set also fails, as another page would pass the cap.
    if (rows.size() >= kMaxRows)
      return ToolResult::Value(
          handler.apiError(refusal("session list exceeds the maximum of 200 rows")));
    // The next page keeps view, status, limit and worker_id, adding only the reply's cursor.
    std::string cursor = textMember(reply, "cursor");
    if (cursor.empty())
      return ToolResult::Value(
          handler.apiError(refusal("session list has_more response has no cursor")));
    query["cursor"] = {cursor};
  }
  json compact = json::array();
  for (const json& row : rows)
    if (std::optional<json> kept = compactSession(row, includeEnded)) compact.push_back(*kept);
  // updated_at is compared as text, larger first; compactSession always sets it to a text, so
  // get_ref is valid, and stable_sort keeps the backend's order among equal values, with empty
  // ones last.
  std::stable_sort(compact.begin(), compact.end(), [](const json& a, const json& b) {
    return a["updated_at"].get_ref<const std::string&>() >
           b["updated_at"].get_ref<const std::string&>();
  });
  // Trimming follows sorting, so limit 5 keeps the five rows first in that order.
  if (limit > 0 && static_cast<std::size_t>(limit) < compact.size())
    compact.erase(compact.begin() + limit, compact.end());
  return ToolResult::Value(std::move(compact));
}

}  // namespace mcpserve
