// The backend handler's dispatch of the tools and the helpers their results are built with.
#include "mcpserve/backend/backend.h"

#include <algorithm>

#include <nlohmann/json.hpp>

#include "base/http/client.h"
#include "base/json/reader.h"
#include "base/sprintf.h"
#include "base/text/strings.h"
#include "mcpserve/protocol/peer_json.h"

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
      clock_(clock),
      afterAnswers_(base::Scoped(base::WithCancel(base::Context::Background()))) {}

BackendHandler::~BackendHandler() {
  afterAnswers_.second.Cancel();
  afterAnswerThreads_.JoinAll();
}

base::Error BackendHandler::runAfterAnswer(std::function<void(const base::Context& ctx)> work) {
  return afterAnswerThreads_.Start(
      [ctx = afterAnswers_.first, work = std::move(work)] { work(ctx); });
}

base::Result<ToolResult> BackendHandler::Invoke(const base::Context& ctx, const Operation& name,
                                                std::string arguments) {
  const BackendTool* tool = findTool_(name);
  // Bad arguments are refused before an unknown name is; for that name nothing is built.
  nlohmann::json object =
      TRY(objectArguments(arguments, tool ? tool->members : std::span<const std::string_view>(),
                          tool ? tool->textMembers : std::span<const std::string_view>()));
  if (tool == nullptr) return base::Fail(base::Errorf("unknown MCP operation %q", name));
  // A tool that reads no member from the text has all it reads built: the text, as large as
  // what was built from it, goes before the tool waits on anything.
  if (tool->textMembers.empty()) std::string().swap(arguments);
  ToolInvocation call{name, object, arguments};
  return tool->run(*this, ctx, call);
}

nlohmann::json BackendHandler::apiError(const base::Error& err) const {
  return nlohmann::json{{"ok", false}, {"error", err.message()}};
}

base::Result<nlohmann::json> objectArguments(std::string_view arguments,
                                             std::span<const std::string_view> members,
                                             std::span<const std::string_view> unbuilt) {
  std::string_view trimmed = base::TrimSpace(arguments);
  if (trimmed.empty() || trimmed == "null") return nlohmann::json::object();
  auto notObject = [] { return base::Fail(base::New("arguments must be an object")); };
  // The peer's bounds hold for the whole text, the members left unbuilt included. As the
  // server checks a frame, numbers beyond a double's range are JSON, and fail only where a
  // member that holds one is built.
  if (base::json::CheckSize(trimmed, kPeerJSON) ||
      !base::json::Valid(trimmed, base::json::HugeNumbers::Allowed))
    return notObject();
  nlohmann::json object = nlohmann::json::object();
  // A member at a time, in the order sent, so that the last of duplicate members is the one
  // kept, and the members no tool reads, however many, are never held.
  base::Error err =
      base::json::ForEachMember(trimmed, [&](const std::string& name, std::string_view raw) {
        if (std::find(members.begin(), members.end(), name) == members.end()) return base::Error();
        if (std::find(unbuilt.begin(), unbuilt.end(), name) != unbuilt.end()) return base::Error();
        auto value = base::json::Parse(raw, kPeerJSON);
        if (!value) return value.error();
        object[name] = std::move(*value);
        return base::Error();
      });
  if (err) return notObject();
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
