// The running tunnels of one `mcp-serve`: each frp client started for a temporary URL,
// watched by a waiter thread and stopped by a time-to-live thread when its time runs out
// or when this owner closes, which `mcp-serve` does as it ends, so no tunnel, and no
// configuration file holding its token, outlives the server.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "base/concurrency/context.h"
#include "base/concurrency/owned_threads.h"
#include "base/result.h"
#include "mcpserve/tunnel/frpc_install.h"
#include "mcpserve/tunnel/frpc_installs.h"

namespace base::http {
class Client;
}

namespace mcpserve {

struct TemporaryURLOptions {
  FRPCSource Source{};
  // The length of one of the reservation's minutes; shorter in tests.
  std::chrono::nanoseconds Minute = std::chrono::minutes(1);
  // How long a started client must stay up to count as started.
  std::chrono::nanoseconds StartCheck = std::chrono::milliseconds(200);
  // Called on the time-to-live thread once a tunnel that started has ended and its
  // configuration file is gone, with the client's wait status. Empty: nothing.
  std::function<void(int waitStatus)> TunnelEnded{};
};

// Safe from any thread. Destroying it closes it.
class TemporaryURLTunnels {
 public:
  explicit TemporaryURLTunnels(TemporaryURLOptions options = {});
  TemporaryURLTunnels(const TemporaryURLTunnels&) = delete;
  TemporaryURLTunnels& operator=(const TemporaryURLTunnels&) = delete;
  ~TemporaryURLTunnels();

  // Opens the tunnel for `ttlMinutes` (1 to 60) to `localPort`: checks the configuration
  // (see validateTemporaryURLConfig), makes sure of the client (ensureFRPC, once for the
  // calls that need it at the same time), writes its configuration as
  // <cache>/frpc-<subdomain>.toml (0600) and starts it in its own session with only the
  // proxy variables of this environment, unless ctx has ended by then. Gives
  // {"active": true, "url", "subdomain", "local_port", "ttl_minutes"} once the client has
  // stayed up through the start check. Fails with "ttl_minutes must be between 1 and 60",
  // the configuration's and the client's failures, ctx.Err(), "the local tunnel process
  // could not be started: <cause>", or "the local tunnel process could not be started"
  // when it ended during the check; a failed start leaves no configuration file. Blocks
  // for the download (up to 90 s, and no longer than ctx) and the start check.
  base::Result<nlohmann::json> startTemporaryURL(const base::Context& ctx,
                                                 const nlohmann::json& config, int localPort,
                                                 int ttlMinutes);

  // Kills every running client, waits for it, removes its configuration file and joins
  // the threads; later starts fail. Safe to call twice.
  void Close();

 private:
  struct runningTunnel;
  // Registers the started client; false (the client left to its caller) after Close.
  bool adopt(const std::shared_ptr<runningTunnel>& running);
  void superviseUntilEnd(const std::shared_ptr<runningTunnel>& running, int ttlMinutes);
  void forget(const std::shared_ptr<runningTunnel>& ended);

  const TemporaryURLOptions options_;
  const std::unique_ptr<base::http::Client> downloads_;  // The client's own, with redirects.
  FRPCInstalls installs_;  // Calls starting together share one making sure of the client.
  std::mutex mu_;
  bool closed_ = false;                               // Guarded by mu_.
  std::vector<std::shared_ptr<runningTunnel>> live_;  // Guarded by mu_.
  base::OwnedThreads threads_;                        // Last: joined before the rest goes.
};

}  // namespace mcpserve
