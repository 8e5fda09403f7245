// The backend handler's dispatch of the tools and the helpers their results are built with.
#include "mcpserve/backend/backend.h"

#include <algorithm>

#include <nlohmann/json.hpp>

#include "base/http/client.h"
#include "base/json/reader.h"
#include "base/sprintf.h"
#include "base/text/strings.h"
#include "mcpserve/protocol/peer_json.h"
#include "mcpserve/protocol/registry.h"

namespace mcpserve {

BackendHandler::BackendHandler(std::string baseURL, std::string token, std::string workDir,
                               std::shared_ptr<base::http::Client> client, IdentitySource identity,
                               TemporaryURLStart temporaryURLStarter, BackendToolLookup findTool,
                               std::chrono::nanoseconds mediaPollInterval, base::Clock& clock)
    : baseURL_(std::move(baseURL)),
      token_(std::move(token)),
      workDir_(std::move(workDir)),
      client_(std::move(client)),
      identity_(std::move(identity)),
      temporaryURLStarter_(std::move(temporaryURLStarter)),
      findTool_(findTool),
      mediaPollInterval_(mediaPollInterval),
      clock_(clock) {}

BackendHandler::~BackendHandler() = default;

base::Result<ToolResult> BackendHandler::Invoke(const base::Context& ctx, const Operation& name,
                                                std::string_view arguments) {
  nlohmann::json object = TRY(objectArguments(arguments, declaredArgumentNames(name)));
  const BackendTool* tool = findTool_(name);
  if (tool == nullptr) return base::Fail(base::Errorf("unknown MCP operation %q", name));
  ToolInvocation call{name, object};
  return tool->run(*this, ctx, call);
}

nlohmann::json BackendHandler::apiError(const base::Error& err) const {
  return nlohmann::json{{"ok", false}, {"error", err.message()}};
}

std::optional<std::vector<std::string>> declaredArgumentNames(std::string_view tool) {
  auto registry = DefaultRegistry();
  const ToolDefinition* definition = registry ? registry->Lookup(tool) : nullptr;
  if (definition == nullptr) return std::nullopt;
  auto schema = base::json::Parse(definition->inputSchema);
  if (!schema || !schema->is_object()) return std::nullopt;
  auto properties = schema->find("properties");
  if (properties == schema->end() || !properties->is_object()) return std::nullopt;
  std::vector<std::string> names;
  for (const auto& [name, property] : properties->items()) names.push_back(name);
  return names;
}

base::Result<nlohmann::json> objectArguments(
    std::string_view arguments, const std::optional<std::vector<std::string>>& declared) {
  const base::Error notAnObject = base::New("arguments must be an object");
  std::string_view trimmed = base::TrimSpace(arguments);
  if (trimmed.empty() || trimmed == "null") return nlohmann::json::object();
  if (!declared) {
    auto parsed = base::json::Parse(trimmed, kPeerJSON);
    if (!parsed || !parsed->is_object()) return base::Fail(notAnObject);
    return std::move(*parsed);
  }
  // The whole text is checked as the parse would check it; only the declared members are
  // built.
  if (!trimmed.starts_with('{') || base::json::CheckSize(trimmed, kPeerJSON) ||
      !base::json::Valid(trimmed))
    return base::Fail(notAnObject);
  nlohmann::json object = nlohmann::json::object();
  TRY(base::json::ForEachMember(trimmed, [&](const std::string& key, std::string_view raw) {
    if (std::find(declared->begin(), declared->end(), key) == declared->end()) return base::Error();
    auto value = base::json::Parse(raw, kPeerJSON);
    if (!value) return notAnObject;
    object[key] = std::move(*value);  // The last of duplicates counts, as in a parse.
    return base::Error();
  }));
  return object;
}

ToolResult refusedResult(std::string_view message) {
  return ToolResult::Value(nlohmann::json{{"ok", false}, {"error", message}});
}

void mergeResult(nlohmann::json& result, const nlohmann::json& reply) {
  if (!reply.is_object()) return;
  for (const auto& [key, value] : reply.items()) result[key] = value;
}

}  // namespace mcpserve
