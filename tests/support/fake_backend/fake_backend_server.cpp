/*
 * Runs the fake backend on a loopback HTTP server. Start binds the port, sets the keep-alive and
 * thread limits, fills both route tables, registers one catch-all handler and only then starts
 * serving, optionally behind a method gateway. Each request goes through serve: "/_fake/" paths go
 * straight to the control table, and every other request is shown to the observer, logged,
 * answered by answer and then stamped with its answer time. answer either applies a scripted fault
 * that replaces the reply, delays it or breaks it after the route has run, or else checks the
 * token and dispatches to the backend routes.
 */
#include "support/fake_backend/fake_backend_server.h"

#include <httplib.h>

#include <algorithm>
#include <chrono>
#include <shared_mutex>
#include <utility>

#include "base/sprintf.h"
#include "support/fake_backend/routes.h"
#include "support/loopback_server.h"
#include "support/method_gateway.h"

namespace fakebackend {
namespace {

// The most bytes one oversized-reply write sends, and the length of the pattern buffer that every
// write is sliced from.
constexpr std::size_t kChunk = 64 * 1024;

// Splits the target at its first '?': "/a?x=1" gives Path "/a" and Query "x=1". Without a '?',
// substr(0, npos) keeps the whole target and Query stays empty.
RecordedRequest record(const httplib::Request& request) {
  RecordedRequest recorded;
  recorded.ReceivedAt = std::chrono::system_clock::now();
  recorded.Method = request.method;
  recorded.Target = request.target;
  std::size_t question = request.target.find('?');
  recorded.Path = request.target.substr(0, question);
  if (question != std::string::npos) recorded.Query = request.target.substr(question + 1);
  for (const auto& [name, value] : request.headers) {
    // Facts the server library adds about the connection, not sent by the client.
    if (name == "REMOTE_ADDR" || name == "REMOTE_PORT" || name == "LOCAL_ADDR" ||
        name == "LOCAL_PORT")
      continue;
    recorded.Headers.push_back({name, value});
  }
  recorded.Body = request.body;
  return recorded;
}

// Only these statuses pass through a Redirect fault; any other is sent as 307.
bool isRedirectStatus(int status) {
  return status == 301 || status == 302 || status == 303 || status == 307 || status == 308;
}

// Size bytes of `pattern` repeated, written as the client reads them.
// The reply's status and headers go out, then a declared body that never comes: the
// client sees the connection close in the middle of the reply.
void breakOff(httplib::Response& reply, const std::string& contentType) {
  // Whatever the route or fault put in the body is thrown away, and the declared 1024 bytes are
  // fixed whatever the content type.
  reply.body.clear();
  reply.set_content_provider(1024, contentType,
                             [](std::size_t, std::size_t, httplib::DataSink&) { return false; });
}

void oversized(httplib::Response& reply, std::int64_t size, std::string pattern,
               const std::string& contentType) {
  // An empty pattern would make the period zero and the modulo below undefined, so it becomes "x".
  if (pattern.empty()) pattern = "x";
  // The pattern repeated to a chunk's length and one period more, made once: every chunk
  // is a slice of it, so a reply of many megabytes costs little more than its writes.
  std::string repeated;
  repeated.reserve(kChunk + pattern.size());
  while (repeated.size() < kChunk + pattern.size()) repeated += pattern;
  reply.status = 200;
  reply.set_content_provider(static_cast<std::size_t>(size), contentType,
                             [repeated = std::move(repeated), period = pattern.size()](
                                 std::size_t offset, std::size_t length, httplib::DataSink& sink) {
                               // Each write starts at offset % period, so the bytes stay in phase
                               // across writes: with "ab", offset 65536 is even and starts at 'a'.
                               // Because repeated holds at least kChunk + period bytes, a full
                               // chunk from any start up to period-1 stays inside it.
                               return sink.write(repeated.data() + offset % period,
                                                 std::min(length, kChunk));
                             });
}

}  // namespace

base::Result<std::unique_ptr<FakeBackendServer>> FakeBackendServer::Start(ServerOptions options) {
  std::unique_ptr<testsupport::LoopbackServer> server =
      TRY(testsupport::LoopbackServer::Listen(options.Port));
  // Set on the library server before any route or thread exists, so they hold from the first
  // connection.
  server->server().set_keep_alive_timeout(options.KeepAlive.count());
  server->server().set_keep_alive_max_count(options.KeepAliveRequests);
  auto fake = std::make_unique<FakeBackendServer>(passkey{}, std::move(options), std::move(server));
  // Every route group is installed before server_->Start(), so the table is complete before any
  // server thread reads it.
  InstallFileRoutes(fake->routes_, fake->state_);
  InstallRegistrationRoutes(fake->routes_, fake->state_);
  InstallExecutionRoutes(fake->routes_, fake->state_);
  InstallUserRoutes(fake->routes_, fake->state_);
  InstallWorkspaceRoutes(fake->routes_, fake->state_);
  InstallEventRoutes(fake->routes_, fake->state_);
  InstallBoundaryRoutes(fake->routes_, fake->state_);
  InstallPollRoutes(fake->routes_, fake->state_);
  InstallDeviceAuthRoutes(fake->routes_, fake->state_);
  InstallHandoffRoutes(fake->routes_, fake->state_);

  InstallCatalogRoutes(fake->routes_, fake->state_);
  InstallUserFileRoutes(fake->routes_, fake->state_);
  InstallStorageRoutes(fake->routes_, fake->state_);
  fake->installControlRoutes();
  // A raw pointer is enough because the destructor calls Stop(), which ends serving before any
  // member goes.
  FakeBackendServer* self = fake.get();
  auto serve = [self](const httplib::Request& request, httplib::Response& reply) {
    const std::string methodHeader(testsupport::kFakeMethodHeader);
    if (!request.has_header(methodHeader)) return self->serve(request, reply);
    // A method the library refuses, passed on by the gateway under POST.
    httplib::Request original = request;
    // The routes and the log see the method the client sent, and the gateway's header is removed
    // so it never shows up among the recorded headers.
    original.method = request.get_header_value(methodHeader);
    original.headers.erase(methodHeader);
    self->serve(original, reply);
  };
  httplib::Server& http = fake->server_->server();
  // With 0 the library keeps its own task queue; otherwise each new queue is a pool of exactly
  // this many threads.
  if (const std::size_t threads = fake->options_.Threads; threads > 0)
    http.new_task_queue = [threads] { return new httplib::ThreadPool(threads); };
  // The ".*" patterns send every path to the one handler, so routing is done by the RouteTables,
  // not by the library.
  http.Get(".*", serve).Post(".*", serve).Put(".*", serve).Patch(".*", serve).Delete(".*", serve);
  fake->server_->Start();
  // The gateway starts after the server because it forwards to the server's port; from then on
  // port() and URL() name the gateway.
  if (fake->options_.WebDAVMethods)
    fake->gateway_ = TRY(testsupport::MethodGateway::Start(fake->server_->port()));
  return fake;
}

FakeBackendServer::FakeBackendServer(passkey, ServerOptions options,
                                     std::unique_ptr<testsupport::LoopbackServer> server)
    : options_(std::move(options)), server_(std::move(server)) {}

FakeBackendServer::~FakeBackendServer() { Stop(); }

void FakeBackendServer::Stop() {
  // The gateway stops first, so it takes no new connections while the server behind it shuts down.
  if (gateway_) gateway_->Stop();
  server_->Stop();
}

int FakeBackendServer::port() const { return gateway_ ? gateway_->port() : server_->port(); }

std::string FakeBackendServer::URL(std::string_view path) const {
  if (!gateway_) return server_->URL(path);
  return base::Sprintf("http://127.0.0.1:%d%s", gateway_->port(), path);
}

base::Error FakeBackendServer::DumpState() const {
  // Without a state directory nothing is written and the error says so.
  if (options_.StateDir.empty()) return base::New("no state directory");
  return state_.Dump(options_.StateDir);
}

void FakeBackendServer::SetRequestObserver(RequestObserver observer) {
  std::unique_lock lock(observerMu_);
  observer_ = std::move(observer);
}

void FakeBackendServer::serve(const httplib::Request& request, httplib::Response& reply) {
  RecordedRequest recorded = record(request);
  // Control routes return before the observer, the log and the faults, so they never show up in
  // the log and are never faulted.
  if (recorded.Path.starts_with("/_fake/")) {
    if (!controlRoutes_.Dispatch(request, recorded.Path, reply))
      ReplyError(reply, 404, "not_found", "no such control route");
    return;
  }
  // The path is copied because recorded is moved into the log below.
  std::string path = recorded.Path;
  {
    // Requests served at once take the shared lock together and may run the observer at the same
    // time; SetRequestObserver's exclusive lock waits for calls already running.
    std::shared_lock lock(observerMu_);
    if (observer_) observer_(recorded);
  }
  const std::uint64_t serial = log_.Add(std::move(recorded));
  answer(request, path, reply);
  // Stamped after answer returns, so the pause of a Delay fault counts in AnsweredAt minus
  // ReceivedAt.
  log_.Answered(serial, std::chrono::system_clock::now());
}

void FakeBackendServer::answer(const httplib::Request& request, const std::string& path,
                               httplib::Response& reply) {
  // The fault is looked up before the token check, so a scripted fault answers even a request
  // without a valid token.
  std::optional<Fault> fault = faults_.Take(request.method, path);
  if (fault && applyFault(*fault, reply)) return;
  if (!authorized(request)) return ReplyError(reply, 401, "unauthorized", "invalid token");
  if (!routes_.Dispatch(request, path, reply))
    ReplyError(reply, 404, "not_found", base::Sprintf("no route for %s %s", request.method, path));
  // The route has already run and may have changed the state; only then is its reply replaced, so
  // the client sees the connection close even though the work was done.
  if (fault && fault->Kind == FaultKind::LostReply) breakOff(reply, fault->ContentType);
}

bool FakeBackendServer::applyFault(const Fault& fault, httplib::Response& reply) {
  switch (fault.Kind) {
    case FaultKind::Delay:
      // The pause happens on this server thread; returning false lets the token check and the
      // route answer as usual.
      server_->Pause(fault.Delay);
      return false;
    case FaultKind::Status:
      reply.status = fault.Status;
      if (!fault.RetryAfter.empty()) reply.set_header("Retry-After", fault.RetryAfter);
      // Pads the reply with HeaderBytes bytes of 'p' in one header, to test how the client handles
      // large headers.
      if (fault.HeaderBytes > 0)
        reply.set_header("X-Padding",
                         std::string(static_cast<std::size_t>(fault.HeaderBytes), 'p'));
      reply.set_content(fault.Body, fault.ContentType);
      return true;
    case FaultKind::Drop:
      reply.status = 200;
      breakOff(reply, fault.ContentType);
      return true;
    case FaultKind::LostReply:
      return false;
    case FaultKind::Cut: {
      reply.status = fault.Status;
      // The declared length is always at least one byte longer than the body. For example, Size 0
      // and body "abc" declare 4 bytes, the first call writes 3, and the next call (offset 3)
      // fails and closes the connection.
      auto declared = static_cast<std::size_t>(fault.Size);
      reply.set_content_provider(
          std::max(declared, fault.Body.size() + 1), fault.ContentType,
          [body = fault.Body](std::size_t offset, std::size_t, httplib::DataSink& sink) {
            if (offset > 0 || body.empty()) return false;
            return sink.write(body.data(), body.size());
          });
      return true;
    }
    case FaultKind::Oversized:
      oversized(reply, fault.Size, fault.Body, fault.ContentType);
      return true;
    case FaultKind::Redirect:
      reply.status = isRedirectStatus(fault.Status) ? fault.Status : 307;
      reply.set_header("Location", fault.Location);
      return true;
  }
  // Reached only for a Kind value outside the cases above; the request is then answered as if it
  // had no fault.
  return false;
}

bool FakeBackendServer::authorized(const httplib::Request& request) const {
  // With no token configured, every request passes.
  if (options_.AccountToken.empty()) return true;
  return request.get_header_value("Authorization") == "Bearer " + options_.AccountToken;
}

}  // namespace fakebackend
