// Construction of the backend handler, the dispatch of the tools and the helpers their
// results are built with.
#include "mcpserve/backend.h"

#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <system_error>

#include <nlohmann/json.hpp>

#include "base/clock.h"
#include "base/http/client.h"
#include "base/json/reader.h"
#include "base/os_error.h"
#include "base/path.h"
#include "base/sprintf.h"
#include "base/strings.h"
#include "mcpserve/backend_tools.h"
#include "mcpserve/base_url.h"
#include "mcpserve/peer_json.h"
#include "mcpserve/temporary_url_unix.h"
#include "mcpserve/tool_handlers.h"

namespace mcpserve {
namespace {

// Used by NewBackendHandler when the options give a media poll interval of zero or less.
constexpr std::chrono::seconds kDefaultMediaPollInterval{8};

// Fails with "get current directory: " and the filesystem's message when the working directory
// cannot be read.
base::Result<std::string> currentDirectory() {
  std::error_code ec;
  std::filesystem::path dir = std::filesystem::current_path(ec);
  if (ec) return base::Fail(base::Errorf("get current directory: %s", ec.message()));
  return dir.string();
}

// The directory with its symbolic links resolved, or lexically cleaned when that fails
// (it need not exist).
std::string resolveWorkDir(const std::string& dir) {
  std::error_code ec;
  std::filesystem::path resolved = std::filesystem::canonical(dir, ec);
  if (ec) return base::CleanPath(dir);
  return resolved.string();
}

}  // namespace

// The base URL is checked first, so a bad one fails before anything is created; each option left
// empty then gets its default: the current directory, a new HTTP client, CurrentTrustedIdentity, a
// starter backed by tunnels of its own, an 8 s media poll and the real clock.
base::Result<std::unique_ptr<BackendHandler>> NewBackendHandler(BackendHandlerOptions options) {
  std::string baseURL = TRY(checkBaseURL(options.BaseURL));
  std::string workDir(base::TrimSpace(options.WorkDir));
  // A directory given as white space only counts as none.
  if (workDir.empty()) workDir = TRY(currentDirectory());
  std::shared_ptr<base::http::Client> client = options.HTTPClient;
  if (!client) client = std::make_shared<base::http::Client>();
  IdentitySource identity = options.Identity ? options.Identity : CurrentTrustedIdentity;
  TemporaryURLStart starter = options.TemporaryURLStarter;
  std::unique_ptr<TemporaryURLTunnels> tunnels;
  // The default starter captures a raw pointer to the tunnels, which are moved into the handler
  // beside the starter, so the pointer stays valid for as long as the handler holds both.
  if (!starter) {
    tunnels = std::make_unique<TemporaryURLTunnels>();
    starter = [tunnel = tunnels.get()](const base::Context& ctx, const nlohmann::json& config,
                                       int localPort, int ttlMinutes) {
      return tunnel->startTemporaryURL(ctx, config, localPort, ttlMinutes);
    };
  }
  std::chrono::nanoseconds mediaPoll = options.MediaPollInterval;
  if (mediaPoll.count() <= 0) mediaPoll = kDefaultMediaPollInterval;
  // Passed on by reference, so a clock given in the options must outlive the handler.
  base::Clock& clock = options.Clock ? *options.Clock : base::RealClock();
  return std::unique_ptr<BackendHandler>(new BackendHandler(
      std::move(baseURL), std::move(options.Token), resolveWorkDir(workDir), std::move(client),
      std::move(identity), std::move(starter), std::move(tunnels), mediaPoll, clock));
}

// Only stores its arguments; every check and default is applied in NewBackendHandler.
BackendHandler::BackendHandler(std::string baseURL, std::string token, std::string workDir,
                               std::shared_ptr<base::http::Client> client, IdentitySource identity,
                               TemporaryURLStart temporaryURLStarter,
                               std::unique_ptr<TemporaryURLTunnels> tunnels,
                               std::chrono::nanoseconds mediaPollInterval, base::Clock& clock)
    : baseURL_(std::move(baseURL)),
      token_(std::move(token)),
      workDir_(std::move(workDir)),
      client_(std::move(client)),
      identity_(std::move(identity)),
      temporaryURLStarter_(std::move(temporaryURLStarter)),
      tunnels_(std::move(tunnels)),
      mediaPollInterval_(mediaPollInterval),
      clock_(clock) {}

BackendHandler::~BackendHandler() = default;

// Arguments are parsed before the tool is looked up, so malformed arguments fail even for an
// unknown operation name.
base::Result<ToolResult> BackendHandler::Invoke(const base::Context& ctx, const Operation& name,
                                                std::string_view arguments) {
  nlohmann::json object = TRY(objectArguments(arguments));
  const BackendTool* tool = findBackendTool(name);
  if (tool == nullptr) return base::Fail(base::Errorf("unknown MCP operation %q", name));
  ToolInvocation call{name, object};
  return tool->run(*this, ctx, call);
}

nlohmann::json BackendHandler::apiError(const base::Error& err) const {
  return nlohmann::json{{"ok", false}, {"error", err.message()}};
}

// Blank text and the literal null both give an empty object: "  null " trims to "null" and gives
// {}, while "[1]" parses but is not an object and fails.
base::Result<nlohmann::json> objectArguments(std::string_view arguments) {
  std::string_view trimmed = base::TrimSpace(arguments);
  if (trimmed.empty() || trimmed == "null") return nlohmann::json::object();
  auto parsed = base::json::Parse(trimmed, kPeerJSON);
  // A parse failure and a value that is not an object fail with the same message, the parser's
  // cause not kept.
  if (!parsed || !parsed->is_object()) return base::Fail(base::New("arguments must be an object"));
  return std::move(*parsed);
}

// A refusal comes back as a tool value with ok false, the same shape apiError builds, not as a
// failure of the call.
ToolResult refusedResult(std::string_view message) {
  return ToolResult::Value(nlohmann::json{{"ok", false}, {"error", message}});
}

// Members of the reply overwrite those of the same name: merging {"id":2,"ok":true} into {"id":1}
// leaves {"id":2,"ok":true}; a reply that is not an object leaves the result as it was.
void mergeResult(nlohmann::json& result, const nlohmann::json& reply) {
  if (!reply.is_object()) return;
  for (const auto& [key, value] : reply.items()) result[key] = value;
}

}  // namespace mcpserve
