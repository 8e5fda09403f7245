// The Cursor hook bridge: a loopback HTTP endpoint that receives the Cursor agent's
// hook callbacks, checks that they come from the agent of this session (a bearer
// token only that agent's environment holds), and relays them to the transport
// client.
#pragma once

#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "base/result.h"
#include "fw/secret/value.h"
#include "nativeagent/loopback_http_server.h"

namespace velmorrow::cursor::pty {
class Client;
}

namespace nativeagent {

// Serves on 127.0.0.1 at a port the system picks, on a thread of its own, from
// construction until close. Safe from any thread.
class cursorHookBridge {
 public:
  // Listens and starts serving. Fails with "listen for Cursor native hooks: %w" or
  // "create Cursor native hook token: %w" (nothing is left running).
  static base::Result<std::unique_ptr<cursorHookBridge>> New();
  cursorHookBridge(const cursorHookBridge&) = delete;
  cursorHookBridge& operator=(const cursorHookBridge&) = delete;
  ~cursorHookBridge();

  // Binds the bridge to the session and returns the agent's four hook variables:
  // QUORBEL_NATIVE_HOOK_URL, _TOKEN, _PROVIDER and _SESSION_ID, in that order.
  std::vector<std::string> environment(const std::string& sessionID);
  // The client that receives the notifications; until it is set callbacks get 503.
  void setClient(std::shared_ptr<velmorrow::cursor::pty::Client> client);
  // Stops serving: waits for callbacks in progress (at most about 2 s for the
  // server to wind down) and joins the serving thread. Safe to call twice.
  base::Error close();

  // The port the bridge listens on.
  int port() const { return server_->port(); }

 private:
  explicit cursorHookBridge(std::string token);
  // The answer 401 for a request that is not a POST bearing the token, decided by its
  // head alone, before its body is read; nullopt for the others.
  std::optional<loopbackHTTPResponse> refusal(const loopbackHTTPRequest& head);
  // Serves a callback that refusal let through.
  loopbackHTTPResponse handle(const loopbackHTTPRequest& request);

  const secret::Value authorization_;  // "Bearer " and the token, compared in constant time.
  const secret::Value token_;

  std::mutex mu_;
  std::string session_;
  std::shared_ptr<velmorrow::cursor::pty::Client> client_;

  // Last: serves after, and is closed before, everything its handler uses.
  std::unique_ptr<loopbackHTTPServer> server_;
};

}  // namespace nativeagent
