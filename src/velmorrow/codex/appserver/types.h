// What a caller gives the app-server client and gets from it: construction options,
// requests the app-server sends to the client and their answers, and the client's
// view of the conversation.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

// Params and results are held by value, so these records need the complete JSON type.
#include <nlohmann/json.hpp>

#include "base/result.h"
#include "velmorrow/codex/appserver/errors.h"
#include "velmorrow/internal/nativeproc/process.h"

namespace base {
class Context;
}

namespace velmorrow::codex::appserver {

// A request the app-server sent to the client (an approval request, for instance).
struct ServerRequest {
  std::string ID;  // The request's "id" value as JSON text, numbers exactly as written.
  std::string Method;
  nlohmann::json Params = nlohmann::json::object();  // Empty unless "params" is an object.
  nlohmann::json Raw = nlohmann::json::object();     // {"id", "method", "params"}.
  std::uint64_t generation = 0;  // The connection that received it; set by the client.
};

// The client's answer to a ServerRequest: Result unless Error is set.
struct ServerResponse {
  nlohmann::json Result;
  std::optional<RPCError> Error;
};

// Called on a thread of its own for every server request, with a context that ends
// when the client is destroyed. A response is sent back; nullopt leaves the request
// recorded and unanswered; a failure fails the connection.
using RequestHandler = std::function<base::Result<std::optional<ServerResponse>>(
    const base::Context& ctx, const ServerRequest& request)>;

struct Options {
  std::vector<std::string> Command;      // The app-server command line, program first.
  std::string Directory;                 // Its working directory; empty: the worker's own.
  std::vector<std::string> Environment;  // NAME=value; empty: the worker's environment.
  std::string ClientName;                // Sent in the handshake; "velmorrow" when empty.
  std::string ClientVersion;             // Sent in the handshake; "0.1.0" when empty.
  // Grace per signal when the process group is stopped; 1 s when not positive.
  std::chrono::nanoseconds StopGrace{0};
  RequestHandler ServerRequestHandler;  // None: requests stay unanswered.
  // The longest output line accepted before the connection fails; 0 means
  // kDefaultMaxLineBytes. A thread read with its turns arrives as one line, so this
  // sits far above any ordinary message.
  std::size_t MaxLineBytes = 0;
  // How much of the process's standard error is kept (its tail); 0 means
  // kDefaultStderrTailBytes.
  std::size_t StderrTailBytes = 0;
  // How long a steer waits for its user message to be confirmed before giving the
  // unknown outcome; 0 means kDefaultReceiptTimeout. The sender's context is no
  // bound: it may live as long as the session.
  std::chrono::nanoseconds ReceiptTimeout{0};
  // How many events may wait for the session, and how many bytes of their lines (an
  // event about an item counts its line twice: it keeps a copy of the item beside its
  // params); 0 means kDefaultMaxQueuedEvents and kDefaultMaxQueuedEventBytes. The bytes
  // include text deltas not yet merged, each message's only up to an answer's bound
  // (lines::kMaxAnswerBytes), so that a byte limit above it is never filled by one
  // streamed message, which no reader can take before it completes. Once either is
  // reached the read loop takes no more of the app-server's output until an event is
  // taken: the full pipe holds the app-server back instead of the client buffering
  // without end. While a request awaits its answer the list takes as much again,
  // since the answer comes behind the events and its requester is usually the one
  // who takes them.
  std::size_t MaxQueuedEvents = 0;
  std::size_t MaxQueuedEventBytes = 0;
  // How the process group is supervised; tests replace the process table.
  internal::nativeproc::Supervision Supervision;
};

inline constexpr std::size_t kDefaultMaxLineBytes = std::size_t{256} << 20;
inline constexpr std::size_t kDefaultStderrTailBytes = std::size_t{32} << 10;
inline constexpr std::chrono::seconds kDefaultReceiptTimeout{30};
inline constexpr std::size_t kDefaultMaxQueuedEvents = 1024;
inline constexpr std::size_t kDefaultMaxQueuedEventBytes = std::size_t{16} << 20;

// Returned by Client::State.
struct ClientState {
  std::string ThreadID;
  std::string ActiveTurnID;
  std::string ThreadStatus;
  std::string Model;

  bool operator==(const ClientState&) const = default;
};

}  // namespace velmorrow::codex::appserver
