#include "support/loopback_server.h"

#include <fcntl.h>
#include <httplib.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>

#include <cstdio>
#include <cstdlib>
#include <iterator>
#include <sstream>
#include <utility>

#include "base/sprintf.h"

namespace testsupport {

namespace {

std::unique_ptr<httplib::Server> newServer() {
  auto server = std::make_unique<httplib::Server>();
  // Clients in tests keep connections open; a short keep-alive lets Stop()
  // finish soon even when one is still open.
  server->set_keep_alive_timeout(1);
  // The library cuts a reply whose client takes nothing for 5 s. A client under test on a
  // loaded machine (a sanitised build beside other suites) can stall that long, which cut
  // a 16 MiB reply short; the bound only guards against a client that hangs.
  server->set_write_timeout(60, 0);
  // The library's default adds SO_REUSEPORT, which would let a second server share a
  // port already taken instead of failing. Without TCP_NODELAY a reply written in two
  // parts waits for the client's delayed acknowledgement, some 40 ms per request. The
  // library gives a new connection's first request only the keep-alive second too, and
  // closes it unanswered after that: a client stalled between its connect and its
  // request on a loaded machine got an empty reply. Deferring the accept until the
  // request's first bytes have come leaves the short limit to idle connections.
  server->set_socket_options([](socket_t sock) {
    int yes = 1;
    int deferSeconds = 60;
    ::setsockopt(sock, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof(yes));
    ::setsockopt(sock, IPPROTO_TCP, TCP_NODELAY, &yes, sizeof(yes));
    ::setsockopt(sock, IPPROTO_TCP, TCP_DEFER_ACCEPT, &deferSeconds, sizeof(deferSeconds));
    ::fcntl(sock, F_SETFD, FD_CLOEXEC);
  });
  return server;
}

}  // namespace

LoopbackServer::LoopbackServer() : server_(newServer()) {
  port_ = server_->bind_to_any_port("127.0.0.1");
  if (port_ <= 0) {
    std::fprintf(stderr, "loopback server: cannot bind 127.0.0.1\n");
    std::abort();
  }
}

LoopbackServer::LoopbackServer(bound, std::unique_ptr<httplib::Server> server, int port)
    : server_(std::move(server)), port_(port) {}

base::Result<std::unique_ptr<LoopbackServer>> LoopbackServer::Listen(int port) {
  std::unique_ptr<httplib::Server> server = newServer();
  int boundPort = port;
  if (port == 0) {
    boundPort = server->bind_to_any_port("127.0.0.1");
  } else if (!server->bind_to_port("127.0.0.1", port)) {
    boundPort = -1;
  }
  if (boundPort <= 0) return base::Fail(base::Errorf("listen on 127.0.0.1:%d: cannot bind", port));
  return std::make_unique<LoopbackServer>(LoopbackServer::bound{}, std::move(server), boundPort);
}

LoopbackServer::~LoopbackServer() { Stop(); }

void LoopbackServer::Start() {
  if (thread_.joinable()) return;
  thread_ = std::thread([this] { server_->listen_after_bind(); });
  // stop() does nothing until the accept loop runs, so Stop() must not race it.
  while (!server_->is_running()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
}

void LoopbackServer::Stop() {
  stopping_.Fire();
  if (!thread_.joinable()) return;
  server_->stop();
  thread_.join();
}

// The reply is the method, one "name: value" line per header, a blank line, then
// the body.
void LoopbackServer::ServeEcho(const std::string& path) {
  auto echo = [](const httplib::Request& req, httplib::Response& res) {
    std::string text = req.method + "\n";
    for (const auto& [name, value] : req.headers) text += name + ": " + value + "\n";
    res.set_content(text + "\n" + req.body, "text/plain");
  };
  server_->Get(path, echo);
  server_->Post(path, echo);
  server_->Put(path, echo);
  server_->Patch(path, echo);
  server_->Delete(path, echo);
}

EchoedRequest ParseEcho(const std::string& text) {
  EchoedRequest echo;
  std::istringstream in(text);
  std::getline(in, echo.Method);
  for (std::string line; std::getline(in, line) && !line.empty();) {
    std::size_t colon = line.find(": ");
    if (colon == std::string::npos) continue;
    echo.Headers.push_back({line.substr(0, colon), line.substr(colon + 2)});
  }
  echo.Body.assign(std::istreambuf_iterator<char>(in), {});
  return echo;
}

std::string LoopbackServer::URL(std::string_view path) const {
  return "http://127.0.0.1:" + std::to_string(port_) + std::string(path);
}

bool LoopbackServer::Pause(std::chrono::milliseconds duration) const {
  return !stopping_.WaitUntil(std::chrono::steady_clock::now() + duration);
}

}  // namespace testsupport
