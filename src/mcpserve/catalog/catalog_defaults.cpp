/*
 * Fills in call_api inputs by fixed rules before an endpoint is called. applyCatalogDefaults
 * creates one LazySession for the call and runs the API rules and then the path rules on the same
 * inputs. Because of that order, a path rule can overwrite a "session_id" that an API rule set.
 * The calling session's id is asked of the handler at most once per call, and only by a rule that
 * needs it. kDefaultedInputs names every key the rules touch, so that isDefaultedInput can tell
 * callers which inputs must be built rather than kept as text.
 */
#include "mcpserve/catalog/catalog_defaults.h"

#include <unistd.h>

#include <algorithm>
#include <array>
#include <iterator>
#include <optional>

#include <nlohmann/json.hpp>

#include "base/system/environment.h"
#include "mcpserve/backend/backend.h"
#include "mcpserve/backend/identity.h"
#include "mcpserve/backend/tool_arguments.h"
#include "mcpserve/catalog/catalog_values.h"

namespace mcpserve {
namespace {

using nlohmann::json;

// Each path is matched whole against the endpoint's "path". A match sets "quorbel_session_id".
constexpr std::array<std::string_view, 4> kSessionTaggedMemoryPaths = {
    "/tarrowind/memory", "/dunmoria/memory", "/halvet-note", "/halvet-memory"};

// Every input a rule below reads or sets: keep it in step with the rules.
constexpr std::string_view kDefaultedInputs[] = {"session_id",
                                                 "agent_id",
                                                 "channel",
                                                 "requester_session_id",
                                                 "requester_agent_id",
                                                 "actor",
                                                 "verified_human_chat",
                                                 "dry_run",
                                                 "state",
                                                 "compact_mode",
                                                 "hidden",
                                                 "pinned",
                                                 "quorbel_session_id",
                                                 "metadata"};

void setWhenBlank(json& inputs, const char* key, const json& value) {
  if (!isGiven(inputs, key)) inputs[key] = value;
}

// Unlike setWhenBlank, this tests only whether the key is present, so a given false or null stays
// as the caller sent it.
void setWhenMissing(json& inputs, const char* key, const json& value) {
  if (!inputs.contains(key)) inputs[key] = value;
}

// The calling session's id, asked for at most once and only when a rule needs it.
class LazySession {
 public:
  LazySession(BackendHandler& handler, const base::Context& ctx) : handler_(handler), ctx_(ctx) {}
  const std::string& get() {
    // The optional also caches an empty id, so a session lookup that gave "" is not repeated
    // within the call.
    if (!id_) id_ = handler_.sessionID(ctx_);
    return *id_;
  }

 private:
  BackendHandler& handler_;
  // References only: a LazySession lives just for one applyCatalogDefaults call.
  const base::Context& ctx_;
  std::optional<std::string> id_;
};

void applyAPIRules(LazySession& session, std::string_view api, std::string_view endpoint,
                   std::string_view method, json& inputs) {
  if (api == "ai-chat" && endpoint == "post" && method == "POST") {
    // The session id overwrites any the caller gave, while agent_id is filled only when it was not
    // given.
    inputs["session_id"] = session.get();
    if (!isGiven(inputs, "agent_id")) inputs["agent_id"] = agentID();
  }
  if (api == "ai-chat" && endpoint == "history") setWhenBlank(inputs, "channel", "work");
  if (api == "agent-scheduler" && endpoint == "create" && method == "POST") {
    // A given requester_session_id is kept, and the session is then not looked up for it.
    if (!isGiven(inputs, "requester_session_id")) inputs["requester_session_id"] = session.get();
    setWhenBlank(inputs, "requester_agent_id", runtimeAgentID());
  }
  if (api == "session-history" && endpoint == "user_messages") {
    // Both values are forced whatever the caller sent.
    inputs["actor"] = "user";
    inputs["verified_human_chat"] = true;
  }
  if (api == "session-history" && endpoint == "checkpoints" && !isGiven(inputs, "session_id"))
    inputs["session_id"] = session.get();
  // setWhenMissing, so an explicit "dry_run": false from the caller is kept.
  if (api == "session-cleanup" && endpoint == "delete") setWhenMissing(inputs, "dry_run", true);
  if (api == "mini-app-grid-state") setWhenBlank(inputs, "state", "pinned");
  if (api == "session-compact-mode") {
    if (endpoint == "set" || endpoint == "compact_running")
      setWhenBlank(inputs, "compact_mode", "compact");
    if (endpoint == "hidden") setWhenMissing(inputs, "hidden", true);
    if (endpoint == "pinned") setWhenMissing(inputs, "pinned", true);
  }
}

void applyPathRules(LazySession& session, const std::string& path, json& inputs) {
  bool viewsPath = path == "/me/views";
  bool taggedMemory = std::find(kSessionTaggedMemoryPaths.begin(), kSessionTaggedMemoryPaths.end(),
                                path) != kSessionTaggedMemoryPaths.end();
  bool memoryPath = path == "/memory";
  // Returning before session.get() means a path outside these rules never causes the session
  // lookup.
  if (!viewsPath && !taggedMemory && !memoryPath) return;
  const std::string& sid = session.get();
  // When the session id is empty, every path rule leaves the inputs alone.
  if (sid.empty()) return;
  // "/me/views" overwrites a "session_id" even when one was given.
  if (viewsPath) inputs["session_id"] = sid;
  if (taggedMemory) inputs["quorbel_session_id"] = sid;
  if (!memoryPath) return;
  json& metadata = inputs["metadata"];
  // A metadata value that is not an object, such as a string, is replaced by an empty object. An
  // existing object keeps its other members.
  if (!metadata.is_object()) metadata = json::object();
  metadata["quorbel_session_id"] = sid;
}

}  // namespace

void applyCatalogDefaults(BackendHandler& handler, const base::Context& ctx, std::string_view apiID,
                          std::string_view endpointID, std::string_view method,
                          const json& endpoint, json& inputs) {
  LazySession session(handler, ctx);
  // The API rules run first, so the path rules have the last word on any key both set.
  applyAPIRules(session, apiID, endpointID, method, inputs);
  applyPathRules(session, textMember(endpoint, "path"), inputs);
}

bool isDefaultedInput(std::string_view name) {
  // An exact, case-sensitive linear search over kDefaultedInputs.
  return std::find(std::begin(kDefaultedInputs), std::end(kDefaultedInputs), name) !=
         std::end(kDefaultedInputs);
}

std::string agentID() {
  std::string id = runtimeAgentID();
  if (!id.empty()) return id;
  // For example, host "box" and process id 4242 give "box:4242".
  return base::HostName() + ":" + std::to_string(::getpid());
}

}  // namespace mcpserve
