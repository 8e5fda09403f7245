// A real HTTP server on 127.0.0.1 at a port the system picks, serving from a
// thread the fixture owns, for tests that need a peer on the other end.
#pragma once

#include <chrono>
#include <memory>
#include <string>
#include <string_view>
#include <thread>

#include "base/concurrency/signal.h"
#include "base/http/request.h"
#include "base/result.h"

namespace httplib {
class Server;
}

namespace testsupport {

// A request as the echo route saw it.
struct EchoedRequest {
  std::string Method;
  base::http::HeaderList Headers;  // Includes what the server library adds (REMOTE_ADDR...).
  std::string Body;
};
// Reads the body of an echo route's reply.
EchoedRequest ParseEcho(const std::string& text);

class LoopbackServer {
  struct bound {};  // Only Listen makes a server from an already bound one.

 public:
  // Binds the port (port() is valid from here on); aborts when it cannot.
  LoopbackServer();
  // Binds 127.0.0.1:port (0: a free one), for a server run as its own program; a
  // port that cannot be bound gives "listen on 127.0.0.1:<port>: cannot bind".
  static base::Result<std::unique_ptr<LoopbackServer>> Listen(int port);
  LoopbackServer(bound, std::unique_ptr<httplib::Server> server, int port);
  LoopbackServer(const LoopbackServer&) = delete;
  LoopbackServer& operator=(const LoopbackServer&) = delete;
  ~LoopbackServer();  // Stop().

  // For adding routes; add them before Start().
  httplib::Server& server() { return *server_; }
  // Answers GET, POST, PUT, PATCH and DELETE on `path` with the request's method,
  // headers and body (read back with ParseEcho).
  void ServeEcho(const std::string& path);
  // Starts serving and returns once the server accepts requests.
  void Start();
  // Fires Stopping(), stops the server and joins its thread. Safe to call twice.
  // Handlers still running must end soon after Stopping() fires.
  void Stop();

  int port() const { return port_; }
  // "http://127.0.0.1:<port>" followed by path.
  std::string URL(std::string_view path) const;

  // Fired when Stop() begins, so handlers that stall on purpose can give up.
  const base::Signal& Stopping() const { return stopping_; }
  // Waits for `duration` unless Stop() begins first; true when the whole time
  // passed. For handlers that play a slow peer.
  bool Pause(std::chrono::milliseconds duration) const;

 private:
  std::unique_ptr<httplib::Server> server_;
  base::Signal stopping_;
  int port_ = 0;
  std::thread thread_;  // Last: started after, and joined before, what it uses.
};

}  // namespace testsupport
