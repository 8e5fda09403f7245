// The discover_and_register_codex_profiles tool: the signed-in Codex login folders under a
// search root registered with the backend as agent login profiles of the calling
// session's worker, then refreshed.
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/system/environment.h"
#include "base/system/path.h"
#include "mcpserve/backend/backend.h"
#include "mcpserve/backend/tool_arguments.h"
#include "mcpserve/backend/value_text.h"
#include "mcpserve/codex/codex_profile_candidates.h"
#include "mcpserve/codex/codex_profile_probe.h"
#include "mcpserve/codex/tool_handlers.h"
#include "mcpserve/sessions/tool_handlers.h"

namespace mcpserve {
namespace {

using nlohmann::json;

// Refusals carry ok false and zero added, existing and skipped counts, the same count keys a
// finished discovery reports.
json discoveryRefusal(std::string_view message) {
  return {{"ok", false}, {"error", message}, {"added", 0}, {"existing", 0}, {"skipped", 0}};
}

// Each entry becomes {"name", "reason"}, in the given order.
json reasonEntries(const std::vector<codexProfileSkip>& entries) {
  json list = json::array();
  for (const codexProfileSkip& entry : entries)
    list.push_back({{"name", entry.Name}, {"reason", entry.Reason}});
  return list;
}

// The search root cleaned, absolute and with its links resolved; nullopt when that fails
// or gives the file system's root.
std::optional<std::string> searchRoot(const json& arguments) {
  std::string given = stringValue(arguments, "search_root");
  // With no search_root argument the user's home folder is used.
  if (given.empty()) given = base::UserHomeDir().value_or("");
  auto absolute = base::AbsolutePath(given);
  if (!absolute) return std::nullopt;
  std::error_code ec;
  std::filesystem::path resolved = std::filesystem::canonical(*absolute, ec);
  // canonical fails for a path that does not exist. A path equal to its own parent is the file
  // system's root, which is refused so a whole-disk walk never starts.
  if (ec || resolved == resolved.parent_path()) return std::nullopt;
  return resolved.string();
}

// The refusal when the calling session cannot be shown to run on `workerID`, by the
// session listing; nullopt when it runs there, or when there is no calling session to check.
// A session the listing does not show, or a listing that refuses, is not on the worker.
std::optional<std::string_view> workerBoundaryRefusal(BackendHandler& handler,
                                                      const base::Context& ctx,
                                                      const std::string& workerID) {
  std::string sessionID = handler.sessionID(ctx);
  // With no calling session there is nothing to compare, so the check passes.
  if (sessionID.empty()) return std::nullopt;
  json arguments{{"include_ended", true}};
  std::string name = "list_agent_sessions";
  // Empty arguments text for the listing call.
  std::string text;  // The listing reads its built arguments only.
  auto listed = listAgentSessions(handler, ctx, ToolInvocation{name, arguments, text});
  // A failed listing, or one with no JSON value, refuses rather than passing.
  if (!listed || listed->value() == nullptr) return "could not verify the current worker boundary";
  const json& rows = *listed->value();
  // The session must appear with both its id and its worker id matching as text; a listing that is
  // not an array ends in the refusal.
  if (rows.is_array())
    for (const json& row : rows)
      if (defaultText(memberOrNull(row, "id")) == sessionID &&
          defaultText(memberOrNull(row, "worker_id")) == workerID)
        return std::nullopt;
  return "worker_id must match the worker running this session";
}

// Results of registering the candidates: display names split by whether the backend created them,
// profile ids to refresh, and errors per candidate.
struct registrations {
  std::vector<std::string> added;
  std::vector<std::string> existing;
  std::vector<std::string> profileIDs;
  std::vector<codexProfileSkip> errors;
};

void registerProfile(BackendHandler& handler, const base::Context& ctx, const std::string& workerID,
                     const std::string& folder, registrations& done) {
  std::string name = codexProfileDisplayName(folder);
  // One POST per candidate; on failure the display name is recorded and the next candidate is
  // still tried.
  auto reply = handler.post(ctx, "/internal/v1/agent-profiles",
                            json{{"worker_id", workerID},
                                 {"tool", "codex"},
                                 {"name", name},
                                 {"home_path", folder},
                                 {"source", "official-skill"}});
  if (!reply) {
    done.errors.push_back({name, "profile registry rejected this candidate"});
    return;
  }
  // Only a non-empty profile.id is kept for the refresh request.
  if (std::string id = textMember(memberOrNull(*reply, "profile"), "id"); !id.empty())
    done.profileIDs.push_back(id);
  const json* created = findMember(*reply, "created");
  // "created" must be literally true; a missing or non-boolean value counts the profile as
  // existing.
  bool isNew = created != nullptr && created->is_boolean() && created->get<bool>();
  (isNew ? done.added : done.existing).push_back(name);
}

}  // namespace

base::Result<ToolResult> discoverProfiles(BackendHandler& handler, const base::Context& ctx,
                                          const ToolInvocation& call) {
  std::string workerID = stringValue(call.arguments, "worker_id");
  // Refusals are checked in order (worker_id, root, worker boundary), all before any walk or
  // probe.
  if (workerID.empty()) return ToolResult::Value(discoveryRefusal("worker_id is required"));
  std::optional<std::string> root = searchRoot(call.arguments);
  if (!root)
    return ToolResult::Value(discoveryRefusal("search root is unavailable or is a system root"));
  if (std::optional<std::string_view> refusal = workerBoundaryRefusal(handler, ctx, workerID))
    return ToolResult::Value(discoveryRefusal(*refusal));

  codexProfileWalk walk = codexProfileCandidates(*root);
  registrations done;
  for (const std::string& folder : walk.Candidates) {
    // One probe per candidate, one after another, each up to 8 seconds. A probe that is not
    // authenticated becomes a skip named by the folder's base name, with the probe's reason.
    codexProfileProbe probe = probeCodexProfile(ctx, folder);
    if (probe.Status != "authenticated") {
      walk.Skipped.push_back({base::BasePath(folder), probe.Reason});
      continue;
    }
    registerProfile(handler, ctx, workerID, folder, done);
  }
  // The refresh is sent once, only when at least one profile id was collected; its failure is
  // added as an error entry.
  if (!done.profileIDs.empty() &&
      !handler.post(ctx, "/internal/v1/agent-profiles/refresh",
                    json{{"worker_id", workerID}, {"profile_ids", done.profileIDs}}))
    done.errors.push_back({"registered profiles", "source refresh request could not be queued"});

  // ok is true only when no registration or refresh failed; skipped candidates do not make it
  // false.
  return ToolResult::Value(json{{"ok", done.errors.empty()},
                                {"worker_id", workerID},
                                {"search_root", *root},
                                {"added", done.added.size()},
                                {"existing", done.existing.size()},
                                {"skipped", walk.Skipped.size()},
                                {"errors", done.errors.size()},
                                {"added_names", done.added},
                                {"existing_names", done.existing},
                                {"skip_reasons", reasonEntries(walk.Skipped)},
                                {"error_reasons", reasonEntries(done.errors)}});
}

}  // namespace mcpserve
