// A TCP front for a loopback server whose HTTP library refuses the methods it does not
// know, such as WebDAV's PROPFIND and MKCOL: each connection's bytes pass through to the
// server unchanged, except that the request line of such a method reaches it as POST with
// the header "X-Fake-Method: <method>" (and "Content-Length: 0" when it declares no body).
#pragma once

#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "base/result.h"
#include "base/system/fd.h"

namespace testsupport {

inline constexpr std::string_view kFakeMethodHeader = "X-Fake-Method";

// Rewrites one request head (request line and headers, up to and including the blank
// line) as the gateway passes it on; a head whose method the library knows comes back
// unchanged.
std::string RewriteRequestHead(std::string_view head);

class MethodGateway {
  struct passkey {};

 public:
  // Listens on 127.0.0.1 at a free port and relays each connection to 127.0.0.1:upstream
  // on a thread of its own.
  static base::Result<std::unique_ptr<MethodGateway>> Start(int upstreamPort);
  MethodGateway(passkey, base::UniqueFd listener, base::Pipe stop, int port, int upstreamPort);
  MethodGateway(const MethodGateway&) = delete;
  MethodGateway& operator=(const MethodGateway&) = delete;
  ~MethodGateway();  // Stop().

  // Closes the listener and every relayed connection, and joins the threads. Safe twice.
  void Stop();
  int port() const { return port_; }

 private:
  void acceptLoop();
  void relay(base::UniqueFd client);

  base::UniqueFd listener_;
  base::Pipe stop_;  // Its read end turns readable once Stop() begins.
  const int port_;
  const int upstreamPort_;
  std::mutex mu_;
  bool stopped_ = false;                  // Guarded by mu_.
  std::vector<std::thread> connections_;  // Guarded by mu_; joined by Stop().
  std::thread acceptor_;                  // Last: starts after the rest is ready.
};

}  // namespace testsupport
