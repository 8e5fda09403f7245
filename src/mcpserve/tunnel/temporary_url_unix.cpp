#include "mcpserve/tunnel/temporary_url_unix.h"

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>

#include <nlohmann/json.hpp>

#include "base/concurrency/select.h"
#include "base/concurrency/signal.h"
#include "base/http/client.h"
#include "base/processes/spawn.h"
#include "base/sprintf.h"
#include "base/system/environment.h"
#include "base/system/path.h"
#include "mcpserve/files/guarded_files.h"
#include "mcpserve/tunnel/tunnel_config.h"

namespace mcpserve {
namespace {

constexpr std::string_view kNotStarted = "the local tunnel process could not be started";

// What the client keeps of this process's environment: enough to reach its server through
// a proxy, none of the session's capabilities or tokens.
constexpr std::array<std::string_view, 6> kProxyVariables = {
    "http_proxy", "https_proxy", "no_proxy", "HTTP_PROXY", "HTTPS_PROXY", "NO_PROXY"};

std::vector<std::string> proxyEnvironment() {
  std::vector<std::string> kept;
  for (const std::string& entry : base::ProcessEnvironment()) {
    std::string_view name = std::string_view(entry).substr(0, entry.find('='));
    if (std::find(kProxyVariables.begin(), kProxyVariables.end(), name) != kProxyVariables.end())
      kept.push_back(entry);
  }
  return kept;
}

// Waits for the child to end without reaping it, so that until its owner reaps it the pid
// cannot be given to another process and a kill cannot hit a stranger.
void waitWithoutReaping(pid_t pid) {
  siginfo_t info{};
  while (::waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOWAIT) != 0 && errno == EINTR) {
  }
}

// The child's wait status.
int reap(pid_t pid) {
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  return status;
}

}  // namespace

struct TemporaryURLTunnels::runningTunnel {
  pid_t pid = -1;
  std::string configPath;
  base::Signal exited;  // The client has ended (not yet reaped).
  base::Signal stop;    // Its owner closes.
};

TemporaryURLTunnels::TemporaryURLTunnels(TemporaryURLOptions options)
    : options_(std::move(options)), downloads_(std::make_unique<base::http::Client>()) {}

TemporaryURLTunnels::~TemporaryURLTunnels() { Close(); }

base::Result<nlohmann::json> TemporaryURLTunnels::startTemporaryURL(const base::Context& ctx,
                                                                    const nlohmann::json& config,
                                                                    int localPort, int ttlMinutes) {
  if (ttlMinutes < 1 || ttlMinutes > 60)
    return base::Fail(base::New("ttl_minutes must be between 1 and 60"));
  TunnelConfig tunnel = TRY(validateTemporaryURLConfig(config, localPort));
  std::string cacheDir = TRY(temporaryURLCacheDir());
  std::string client = TRY(installs_.Ensure(ctx, [&](const base::Context& installCtx) {
    return ensureFRPC(installCtx, cacheDir, options_.Source, *downloads_);
  }));
  std::string configPath = base::JoinPath({cacheDir, "frpc-" + tunnel.Subdomain + ".toml"});
  TRY(writeTextFile(configPath, frpcConfigText(tunnel)));

  // A call that has ended wants no tunnel: one started now would only be found later.
  if (base::Error err = ctx.Err()) {
    ::unlink(configPath.c_str());
    return base::Fail(err);
  }
  base::SpawnRequest request;
  request.Argv = {client, "-c", configPath};
  request.Env = proxyEnvironment();
  auto pid = base::Spawn(request);
  if (!pid) {
    ::unlink(configPath.c_str());
    return base::Fail(base::Errorf("%s: %v", kNotStarted, pid.error()));
  }
  auto running = std::make_shared<runningTunnel>();
  running->pid = *pid;
  running->configPath = configPath;
  if (!adopt(running)) {
    ::kill(running->pid, SIGKILL);
    reap(running->pid);
    ::unlink(configPath.c_str());
    return base::Fail(base::Errorf("%s: temporary URLs are closed", kNotStarted));
  }
  base::Error waiter = threads_.Start([running] {
    waitWithoutReaping(running->pid);
    running->exited.Fire();
  });
  if (waiter) ::kill(running->pid, SIGKILL);  // Unwatched, the tunnel must not stay.
  if (waiter || running->exited.WaitUntil(std::chrono::steady_clock::now() + options_.StartCheck)) {
    reap(running->pid);
    ::unlink(configPath.c_str());
    forget(running);
    if (waiter) return base::Fail(base::Errorf("%s: %v", kNotStarted, waiter));
    return base::Fail(base::New(std::string(kNotStarted)));
  }
  if (base::Error err =
          threads_.Start([this, running, ttlMinutes] { superviseUntilEnd(running, ttlMinutes); })) {
    // Without its supervisor the tunnel would outlive its time: it ends now.
    running->stop.Fire();
    superviseUntilEnd(running, ttlMinutes);
    return base::Fail(base::Errorf("%s: %v", kNotStarted, err));
  }
  return nlohmann::json{{"active", true},
                        {"url", "https://" + tunnel.Subdomain + "." + tunnel.Domain},
                        {"subdomain", tunnel.Subdomain},
                        {"local_port", localPort},
                        {"ttl_minutes", ttlMinutes}};
}

void TemporaryURLTunnels::superviseUntilEnd(const std::shared_ptr<runningTunnel>& running,
                                            int ttlMinutes) {
  auto deadline = std::chrono::steady_clock::now() + options_.Minute * ttlMinutes;
  auto ended = base::Select(base::SignalCase(running->exited), base::SignalCase(running->stop),
                            base::TimerCase(deadline));
  if (!ended || *ended != 0) {
    // The process alone: a client that started helpers of its own is not expected.
    ::kill(running->pid, SIGKILL);
    running->exited.Wait();
  }
  int status = reap(running->pid);
  ::unlink(running->configPath.c_str());
  forget(running);
  if (options_.TunnelEnded) options_.TunnelEnded(status);
}

bool TemporaryURLTunnels::adopt(const std::shared_ptr<runningTunnel>& running) {
  std::lock_guard lock(mu_);
  if (closed_) return false;
  live_.push_back(running);
  return true;
}

void TemporaryURLTunnels::forget(const std::shared_ptr<runningTunnel>& ended) {
  std::lock_guard lock(mu_);
  live_.erase(std::remove(live_.begin(), live_.end(), ended), live_.end());
}

void TemporaryURLTunnels::Close() {
  std::vector<std::shared_ptr<runningTunnel>> stopping;
  {
    std::lock_guard lock(mu_);
    closed_ = true;
    stopping = live_;
  }
  for (const auto& running : stopping) running->stop.Fire();
  threads_.JoinAll();
}

}  // namespace mcpserve
