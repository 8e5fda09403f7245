// Construction of the backend handler: the options checked, the defaults filled in and the
// tool table given.
#include "mcpserve/backend_handler.h"

#include <filesystem>
#include <system_error>

#include <nlohmann/json.hpp>

#include "base/concurrency/clock.h"
#include "base/http/client.h"
#include "base/sprintf.h"
#include "base/system/path.h"
#include "base/text/strings.h"
#include "mcpserve/base_url.h"
#include "mcpserve/tool_table.h"
#include "mcpserve/tunnel/temporary_url_unix.h"

namespace mcpserve {
namespace {

constexpr std::chrono::seconds kDefaultMediaPollInterval{8};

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

base::Result<std::unique_ptr<BackendHandler>> NewBackendHandler(BackendHandlerOptions options) {
  std::string baseURL = TRY(checkBaseURL(options.BaseURL));
  std::string workDir(base::TrimSpace(options.WorkDir));
  if (workDir.empty()) workDir = TRY(currentDirectory());
  std::shared_ptr<base::http::Client> client = options.HTTPClient;
  if (!client) client = std::make_shared<base::http::Client>();
  IdentitySource identity = options.Identity ? options.Identity : CurrentTrustedIdentity;
  TemporaryURLStart starter = options.TemporaryURLStarter;
  if (!starter) {
    // The handler holds the only copy of the starter, so the tunnels go with the handler.
    starter = [tunnels = std::make_shared<TemporaryURLTunnels>()](const base::Context& ctx,
                                                                  const nlohmann::json& config,
                                                                  int localPort, int ttlMinutes) {
      return tunnels->startTemporaryURL(ctx, config, localPort, ttlMinutes);
    };
  }
  std::chrono::nanoseconds mediaPoll = options.MediaPollInterval;
  if (mediaPoll.count() <= 0) mediaPoll = kDefaultMediaPollInterval;
  base::Clock& clock = options.Clock ? *options.Clock : base::RealClock();
  return std::make_unique<BackendHandler>(
      std::move(baseURL), std::move(options.Token), resolveWorkDir(workDir), std::move(client),
      std::move(identity), std::move(starter), findBackendTool, mediaPoll, clock);
}

}  // namespace mcpserve
