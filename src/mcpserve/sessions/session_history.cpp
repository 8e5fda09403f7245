// session_history: a bounded snapshot of the calling session's own log, page by page,
// cut at a byte budget, with the cursor to read on from.
#include <algorithm>
#include <optional>
#include <string>

#include <nlohmann/json.hpp>

#include "base/text/url_escape.h"
#include "mcpserve/backend/backend.h"
#include "mcpserve/backend/tool_arguments.h"
#include "mcpserve/sessions/history_cursor.h"
#include "mcpserve/sessions/history_page.h"
#include "mcpserve/sessions/tool_handlers.h"

namespace mcpserve {
namespace {

using nlohmann::json;

constexpr std::int64_t kDefaultBudget = 8000;
constexpr std::int64_t kPageSize = 20;
constexpr std::int64_t kMaxEvents = 256;

// What the pages gave, as the result reports it.
struct gatheredHistory {
  std::string history;
  std::optional<std::int64_t> snapshotSeq;
  bool hasMore = false;
  std::string nextCursor;
  json coverage{{"sources", json::array()}, {"complete", true}, {"partial", false}};
  json warnings = json::array();
};

// "max_chars" truncated; 0 (or none) gives the default and a negative budget 1 byte.
std::int64_t historyBudget(const json& arguments) {
  std::int64_t budget = intValue(arguments, "max_chars", kDefaultBudget);
  if (budget == 0) return kDefaultBudget;
  return std::max<std::int64_t>(budget, 1);
}

const json& member(const json& page, const char* key) {
  static const json absent;
  auto found = page.find(key);
  return found == page.end() ? absent : *found;
}

// Reads pages after `start` until the log has no more, a page keeps no event, 256 events
// are gathered, or the next page would pass the budget (that page is then left for the
// next call). Only the first page may pass the budget alone, and then with one event.
base::Result<gatheredHistory> gatherHistory(BackendHandler& handler, const base::Context& ctx,
                                            const std::string& path, const historyStart& start,
                                            std::int64_t budget) {
  gatheredHistory gathered;
  std::string cursor = start.Cursor;
  bool firstPage = true;
  std::int64_t pageSize = kPageSize;
  std::int64_t counted = 0;
  while (counted < kMaxEvents) {
    base::QueryValues query{{"direction", {"after"}}, {"limit", {std::to_string(pageSize)}}};
    if (!cursor.empty()) query["cursor"] = {cursor};
    if (cursor.empty() && firstPage) query["after_seq"] = {std::to_string(start.AfterSeq)};
    json page = TRY(handler.get(ctx, path, query));
    if (!page.is_object())
      return base::Fail(base::New("failed to read session history: invalid API response"));
    std::vector<const json*> kept = keptEvents(page);
    mergeCoverage(gathered.coverage, member(page, "coverage"));
    appendDistinct(gathered.warnings, member(page, "warnings"));
    if (const json& snapshot = member(page, "snapshot");
        !gathered.snapshotSeq && snapshot.is_object())
      gathered.snapshotSeq = truncatedInt(member(snapshot, "session_seq"), 0);
    std::string text;
    for (const json* event : kept) text += historyEventText(*event);
    std::int64_t length = static_cast<std::int64_t>(text.size());
    if (gathered.history.empty()) {
      // Asked once: a backend that ignores the limit must not make this loop for ever.
      if (kept.size() >= 2 && length > budget && pageSize > 1) {
        pageSize = 1;
        continue;
      }
    } else if (static_cast<std::int64_t>(gathered.history.size()) + length > budget) {
      gathered.hasMore = true;
      gathered.nextCursor = cursor;
      return gathered;
    }
    if (!text.empty()) {
      gathered.history += text;
      counted += static_cast<std::int64_t>(kept.size());
    }
    const json& hasMore = member(page, "has_more");
    gathered.hasMore = hasMore.is_boolean() && hasMore.get<bool>();
    gathered.nextCursor = textMember(page, "next_cursor");
    if (gathered.hasMore && gathered.nextCursor.empty())
      return base::Fail(
          base::New("failed to read session history: API omitted continuation cursor"));
    pageSize = std::min(kPageSize, kMaxEvents - counted);
    cursor = gathered.nextCursor;
    firstPage = false;
    if (kept.empty() || !gathered.hasMore) break;
  }
  return gathered;
}

}  // namespace

base::Result<ToolResult> sessionHistory(BackendHandler& handler, const base::Context& ctx,
                                        const ToolInvocation& call) {
  std::string session = handler.sessionID(ctx);
  if (session.empty()) return refusedResult("no Quorbel session is associated with this agent");
  std::string asked = stringValue(call.arguments, "session_id");
  if (!asked.empty() && asked != session)
    return refusedResult("session_history only permits this agent's own session");
  auto start = historyCursor(call.arguments);
  if (!start) return refusedResult("invalid session history page: " + start.error().message());
  auto segment = base::EscapePathSegment(session);
  if (!segment) return refusedResult(segment.error().message());
  auto gathered = gatherHistory(handler, ctx, "/me/sessions/" + *segment + "/log", *start,
                                historyBudget(call.arguments));
  if (!gathered) return refusedResult(gathered.error().message());
  auto cursor = call.arguments.find("cursor");
  return ToolResult::Value(json{
      {"ok", true},
      {"session_id", session},
      {"history", gathered->history},
      {"cursor", cursor == call.arguments.end() ? json(0) : *cursor},
      {"returned", gathered->history.size()},
      {"snapshot_seq", gathered->snapshotSeq ? json(*gathered->snapshotSeq) : json(nullptr)},
      {"has_more", gathered->hasMore},
      {"next_cursor", gathered->nextCursor},
      {"next_offset", gathered->nextCursor},
      {"coverage", gathered->coverage},
      {"warnings", gathered->warnings},
  });
}

}  // namespace mcpserve
