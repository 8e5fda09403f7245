// A small HTTP/1.1 server on 127.0.0.1 for callbacks from local processes: one request per
// connection, read whole (fixed-length or chunked body), answered, then closed. It has no
// TLS and links no HTTP library, so a start that never serves a callback loads nothing
// for it.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include "base/concurrency/owned_threads.h"
#include "base/result.h"
#include "base/system/fd.h"

namespace nativeagent {

struct loopbackHTTPRequest {
  std::string Method;
  std::string Target;
  std::vector<std::pair<std::string, std::string>> Headers;  // As received, in order.
  std::string Body;
  bool BodyTooLarge = false;  // The body passed the limit: Body is empty and the rest unread.

  // The value of the first header of that name (compared without case), or empty.
  std::string_view Header(std::string_view name) const;
};

struct loopbackHTTPResponse {
  int Status = 200;
  std::string ContentType = "text/plain; charset=utf-8";
  std::string Body;
};

// Runs on a connection's thread; several may run at once.
using loopbackHTTPHandler = std::function<loopbackHTTPResponse(const loopbackHTTPRequest&)>;
// Asked on a connection's thread once a request's head has arrived, before any of its
// body is read (the request's Body is empty then): an answer refuses the request with
// it, leaving the body unread; nullopt lets the body be read and the handler run.
using loopbackHTTPHeadCheck =
    std::function<std::optional<loopbackHTTPResponse>(const loopbackHTTPRequest&)>;

// Serves from Listen until Close on a thread of its own, each connection on a thread of its
// own (at most Options::MaxConnections at once; later ones wait in the listen queue).
class loopbackHTTPServer {
 public:
  struct Options {
    // For the whole request head, and for each wait on the body and on the answer.
    std::chrono::milliseconds ReadTimeout{3000};
    // For the whole request, head and body: a request still arriving then is dropped
    // unanswered, however steadily its bytes trickle in, so that a slow peer holds a
    // connection slot for this long at most.
    std::chrono::milliseconds RequestTimeout{10000};
    std::size_t MaxBodyBytes = 1 << 20;
    std::size_t MaxHeadBytes = 16 << 10;  // Past it the request is answered 431.
    std::size_t MaxConnections = 8;
    loopbackHTTPHeadCheck CheckHead = nullptr;  // None: every head is let through.
  };

  // Listens on 127.0.0.1 at a port the system picks and starts serving. Fails with the
  // socket call's failure ("listen tcp 127.0.0.1:0: ...", errno kept); nothing is left
  // running then.
  static base::Result<std::unique_ptr<loopbackHTTPServer>> Listen(Options options,
                                                                  loopbackHTTPHandler handler);
  loopbackHTTPServer(const loopbackHTTPServer&) = delete;
  loopbackHTTPServer& operator=(const loopbackHTTPServer&) = delete;
  ~loopbackHTTPServer() { Close(); }

  int port() const { return port_; }

  // Stops accepting, drops connections whose request has not fully arrived, waits for the
  // handlers in progress to be answered and joins every thread. Safe to call twice, from any
  // thread but the server's own.
  void Close();

 private:
  loopbackHTTPServer(Options options, loopbackHTTPHandler handler, base::UniqueFd listener,
                     int port, base::Pipe wake);
  void acceptConnections();
  void serve(base::UniqueFd socket);
  // Blocks while MaxConnections are open; false once Close has begun.
  bool takeConnectionSlot();
  void releaseConnectionSlot();

  const Options options_;
  const loopbackHTTPHandler handler_;
  base::UniqueFd listener_;
  const int port_;
  base::Pipe wake_;  // Written once by Close: readable for good, so every poll sees it.

  std::mutex mu_;
  std::condition_variable slotFreed_;
  std::size_t open_ = 0;  // Connections being served.
  bool closing_ = false;

  std::mutex closeMu_;
  base::OwnedThreads connections_;
  std::thread accepting_;  // Last: started after, and joined before, what it uses.
};

}  // namespace nativeagent
