// The Manager control channel: a Unix-domain socket on which the Manager sends one
// JSON request line per connection and reads one response line. The server checks
// the framing, protocol version, deadline and nonce, answers repeated requests from
// its replay cache, and hands each new request to the handler.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json_fwd.hpp>

#include "base/concurrency/clock.h"
#include "base/concurrency/context.h"
#include "base/concurrency/owned_threads.h"
#include "base/concurrency/signal.h"
#include "base/result.h"
#include "base/system/fd.h"
#include "fw/secret/value.h"
#include "workercontrol/replay_cache.h"
#include "workercontrol/unix_listener.h"
#include "workercontrol/wake_pipe.h"

namespace workercontrol {

struct message;

// Runs one control operation ("status", "prepare_drain", "commit_drain",
// "abort_drain" or "interrupt_for_update") under ctx and returns its reply, a JSON
// object of booleans, integers, texts and lists of texts. Called on a connection's
// own thread; several calls may run at once.
using Handler = std::function<base::Result<nlohmann::json>(
    const base::Context& ctx, std::string_view operation, std::string_view transitionID,
    std::string_view expectedRuntimeID)>;

// "worker control configuration is incomplete": a nonce shorter than 16 bytes, or
// no handler.
extern const base::Error ErrConfigurationIncomplete;
// "worker control channel is closed": Serve or Start after (or during) Close.
extern const base::Error ErrServerClosed;

// Start, then Serve on one thread, then Close from any other thread. The replay
// cache lives as long as the server and is never persisted.
class Server {
 public:
  // `path` and `nonce` are taken exactly as the Manager set them. Requests' deadlines
  // are judged by `clock`'s wall time.
  Server(std::string path, std::string nonce, Handler handler,
         const base::Clock& clock = base::RealClock());
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;
  ~Server() { Close(); }

  // Opens the socket (see unixListener::Listen). A blank path turns the channel off
  // and succeeds without a socket. ErrConfigurationIncomplete before anything is
  // made; otherwise the socket's failure as it is.
  base::Error Start();

  // Accepts connections until ctx ends (ctx.Err()), Close is called
  // (ErrServerClosed) or accepting fails (that failure). Each connection is served
  // on a thread of its own; Serve does not wait for them. Without a socket it only
  // waits for ctx or Close. One Serve at a time.
  base::Error Serve(const base::Context& ctx);

  // Stops Serve and waits for it to return, stops reading on open connections
  // (which are dropped unanswered), waits for running operations to finish and
  // answer, then closes the socket and removes its file. Safe to call twice and
  // from any thread but a connection's.
  void Close();

 private:
  // Serve's two forms: accepting on the socket, and only waiting without one.
  base::Error acceptConnections(const base::Context& ctx);
  base::Error waitForEnd(const base::Context& ctx);
  // One connection's work, on its own thread.
  void handle(base::UniqueFd socket);
  // The response to one request line.
  std::string respond(std::string_view line);
  // Runs the handler for a checked request and builds the response to cache.
  std::string runOperation(const message& request);

  const std::string path_;
  const secret::Value nonce_;
  const std::size_t nonceLength_;
  const Handler handler_;
  const base::Clock& clock_;

  base::Signal closed_;                   // Fired once by Close.
  std::optional<wakePipe> closing_;       // Made by Start with the socket; raised by Close.
  std::optional<unixListener> listener_;  // Set by Start when the channel is on.

  std::mutex mu_;
  std::condition_variable serveEnded_;
  bool serving_ = false;  // Guarded by mu_: a Serve call is running.
  replayCache seen_;      // Guarded by mu_.

  base::OwnedThreads connections_;  // Last: joined before the members they use go.
};

}  // namespace workercontrol
