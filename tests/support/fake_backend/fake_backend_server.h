// The fake backend: a real HTTP server on 127.0.0.1 that plays the service's
// backend for backend-client, end-to-end and crash tests. It records every request,
// answers scripted faults per route, keeps its state in memory (dumped as JSON on
// request) and grows one route group per file (routes.h).
#pragma once

#include <chrono>
#include <cstddef>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <string>
#include <string_view>

#include "base/result.h"
#include "support/fake_backend/backend_state.h"
#include "support/fake_backend/faults.h"
#include "support/fake_backend/request_log.h"
#include "support/fake_backend/route_table.h"

namespace httplib {
struct Request;
struct Response;
}  // namespace httplib
namespace testsupport {
class LoopbackServer;
class MethodGateway;
}  // namespace testsupport

namespace fakebackend {

struct ServerOptions {
  int Port = 0;  // 0: a free port.
  // Where DumpState writes state.json; empty: nowhere.
  std::filesystem::path StateDir{};
  // When set, a request without "Authorization: Bearer <token>" gets 401.
  std::string AccountToken{};
  // When set, the server is reached through a testsupport::MethodGateway, so that WebDAV's
  // PROPFIND and MKCOL, which the HTTP library refuses, reach their routes too. URL() and
  // port() are then the gateway's.
  bool WebDAVMethods = false;
  // Threads serving requests; 0: the HTTP library's default (eight on this machine).
  // Each connection holds one for as long as the client keeps it open, so a client
  // with more connections open at once waits for one of them to close.
  std::size_t Threads = 0;
  // How long an idle connection stays open. Tests keep it short, so that Stop() ends
  // soon; a benchmark standing in for a real backend keeps connections longer.
  std::chrono::seconds KeepAlive{1};
  // How many requests one connection serves before the server closes it: the HTTP
  // library's default of five, or more for a benchmark whose client keeps one connection.
  std::size_t KeepAliveRequests = 5;
};

// Requests are served on the server's own threads until Stop(). Routes under
// "/_fake/" control the fake itself (for a fake run as its own program): GET
// /_fake/requests, GET /_fake/state, POST /_fake/dump, POST and DELETE
// /_fake/faults, POST /_fake/commands (BackendState::OfferCommand), PUT
// /_fake/files/{id}. They are neither logged nor faulted.
class FakeBackendServer {
  struct passkey {};

 public:
  // Binds, installs the routes and starts serving. Fails when the port is taken.
  static base::Result<std::unique_ptr<FakeBackendServer>> Start(ServerOptions options = {});

  FakeBackendServer(passkey, ServerOptions options,
                    std::unique_ptr<testsupport::LoopbackServer> server);
  FakeBackendServer(const FakeBackendServer&) = delete;
  FakeBackendServer& operator=(const FakeBackendServer&) = delete;
  ~FakeBackendServer();  // Stop().

  // Stops serving; delayed replies give up at once. Safe to call twice.
  void Stop();

  int port() const;
  // "http://127.0.0.1:<port>" followed by path.
  std::string URL(std::string_view path = {}) const;

  // Adds a fault for requests that match; see FaultScript.
  void AddFault(RouteMatch match, Fault fault) { faults_.Add(std::move(match), std::move(fault)); }
  FaultScript& Faults() { return faults_; }
  RequestLog& Log() { return log_; }
  BackendState& State() { return state_; }

  // Called on a server thread with every logged request before it is answered (a
  // faulted one included), so a test can look at the client's files at that moment.
  // Requests served at once call it at once; once a new observer is set, the one it
  // replaced runs no more. Empty: none. Safe to set while serving.
  using RequestObserver = std::function<void(const RecordedRequest& request)>;
  void SetRequestObserver(RequestObserver observer);

  // The state as JSON into StateDir/state.json; "no state directory" without one.
  base::Error DumpState() const;

 private:
  void serve(const httplib::Request& request, httplib::Response& reply);
  // The answer to a request the log holds: its fault, or its route's.
  void answer(const httplib::Request& request, const std::string& path, httplib::Response& reply);
  // True when the fault answered the request (a delay lets it go on).
  bool applyFault(const Fault& fault, httplib::Response& reply);
  bool authorized(const httplib::Request& request) const;
  void installControlRoutes();

  ServerOptions options_;
  RequestLog log_;
  FaultScript faults_;
  BackendState state_;
  RouteTable routes_;             // Backend routes; filled before serving starts.
  RouteTable controlRoutes_;      // "/_fake/" routes.
  std::shared_mutex observerMu_;  // Shared while the observer runs, alone to replace it.
  RequestObserver observer_;      // Guarded by observerMu_.
  std::unique_ptr<testsupport::LoopbackServer> server_;  // Stops before the rest goes.
  std::unique_ptr<testsupport::MethodGateway> gateway_;  // Null without WebDAVMethods.
};

}  // namespace fakebackend
