// The Codex app-server client: drives one app-server process at a time, started as
// an owned process group and spoken to in JSON-RPC lines over its standard input
// and output. Each connect starts a new generation; everything that belongs to an
// earlier process (late lines, waits, answers to its requests) is kept apart from
// the current one.
#pragma once

#include <chrono>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <utility>

#include <nlohmann/json.hpp>

#include "base/concurrency/context.h"
#include "base/concurrency/owned_threads.h"
#include "base/result.h"
#include "velmorrow/codex/appserver/events.h"
#include "velmorrow/codex/appserver/operations.h"
#include "velmorrow/codex/appserver/types.h"
#include "velmorrow/internal/lines/bounded_text.h"

namespace base {
class Signal;
class UniqueFd;
template <class T>
class Chan;
}  // namespace base

namespace velmorrow::internal::lines {
class LineBuffer;
}  // namespace velmorrow::internal::lines

namespace velmorrow::internal::nativeproc {
class OwnedProcess;
struct OutputEvent;
}  // namespace velmorrow::internal::nativeproc

namespace velmorrow::codex::appserver {

class Client;
struct incomingMessage;

// Constructs a client; nothing starts until Connect.
std::unique_ptr<Client> New(Options options);

// All members are safe from any thread. The destructor closes the connection and
// joins every thread the client started; it must not run on one of them (a server
// request handler, for instance).
class Client {
 public:
  explicit Client(Options options);
  Client(const Client&) = delete;
  Client& operator=(const Client&) = delete;
  ~Client();

  // Starts the app-server and performs the handshake ("initialize", then
  // "initialized"); returns the "initialize" result. Fails with ErrConnectionFailed
  // "connection is already active" while connected or after a failed close; after a
  // failed handshake the client is closed again before the failure is returned.
  base::Result<nlohmann::json> Connect(const base::Context& ctx);
  // The thread, turn, thread status and model the client tracks.
  ClientState State() const;
  // Ends the connection: pending and later requests fail with "connection is
  // closing", writes waiting for room in the app-server's input give up, the input
  // is closed and its process group stopped. Blocks
  // until the stop is done (its failure is returned; the client then refuses Connect
  // until a later Close succeeds) or ctx ends (ctx.Err(); the stop goes on).
  base::Error Close(const base::Context& ctx);
  // Answers a recorded server request of the current connection; the write waits
  // for room until the connection closes or the client goes.
  base::Error RespondServerRequest(const ServerRequest& request, const ServerResponse& answer);

  // The oldest queued event. Fails with RecoveryError "connection_replaced" when a
  // connect or close began after the wait did, with the connection's failure once
  // no event is queued (after a close, once the closed connection's output has also
  // ended: what the app-server wrote before the close still comes), and with
  // RecoveryError "event_timeout" when ctx ends with nothing to deliver (a queued
  // event still wins over an ended context). The event list is bounded
  // (Options::MaxQueuedEvents): taking events is what lets the read loop go on once
  // it is full.
  base::Result<Event> NextEvent(const base::Context& ctx);

  // The last bytes the current process wrote to its standard error.
  std::string StderrTail() const;

  // Thread and turn operations. Each sends one request under ctx (the write, too,
  // gives up when ctx ends, and then fails the connection) and fails as a request does (the
  // connection's failure, an RPCError, RecoveryError "response_timeout_outcome_unknown", or
  // RecoveryError "response_behind_queued_events" once the request was sent but the read
  // loop waits for the event list to make room even with the extra room an awaited answer
  // gives it, so the answer cannot arrive before queued events are taken); parameters are
  // checked before anything is sent and answers before the tracked state changes.

  // Starts a thread and makes it current; returns the answer.
  base::Result<nlohmann::json> StartThread(const base::Context& ctx, const ThreadOptions& options);
  // Resumes a thread, which the answer must name; returns the answer.
  base::Result<nlohmann::json> ResumeThread(const base::Context& ctx, const std::string& threadID,
                                            const ThreadOptions& options);
  // Starts a turn with `input` (a non-empty text or list of input items) and makes
  // it the active turn; returns the answer.
  base::Result<nlohmann::json> StartTurn(const base::Context& ctx, const nlohmann::json& input,
                                         const TurnOptions& options);
  // Steers `input` into the running turn (empty ids: the current ones) and waits
  // until the user message is confirmed, by its echo on the event stream or in
  // the thread's history. Fails with RecoveryError
  // "user_message_receipt_outcome_unknown" when neither confirms it before ctx
  // ends or Options::ReceiptTimeout passes: the message may or may not have
  // entered the turn.
  base::Result<UserMessageReceipt> Steer(const base::Context& ctx, const nlohmann::json& input,
                                         const std::string& threadID,
                                         const std::string& expectedTurnID);
  // Asks the app-server to interrupt a turn (empty ids: the current ones); the turn
  // ends when its completion arrives as an event.
  base::Result<nlohmann::json> InterruptTurn(const base::Context& ctx, const std::string& threadID,
                                             const std::string& turnID);
  // Reads a thread, with its turns and their items when includeTurns is set.
  base::Result<nlohmann::json> ReadThread(const base::Context& ctx, const std::string& threadID,
                                          bool includeTurns);

 private:
  // Sends one request and waits for its answer. Fails with the connection's
  // failure, with the app-server's RPCError, with RecoveryError
  // "response_timeout_outcome_unknown" when ctx ends first, or with RecoveryError
  // "response_behind_queued_events" when the read loop is held back by an event list
  // full even with the room an awaited answer gives it (in both, a late answer is
  // dropped and the connection stays healthy).
  base::Result<nlohmann::json> request(const base::Context& ctx, std::string_view method,
                                       const nlohmann::json& params);
  // As NextEvent, but takes the first queued event the predicate accepts, leaving
  // the others queued in order. The predicate runs under the state lock and must
  // not call the client; its failure ends the wait.
  using EventPredicate = std::function<base::Result<bool>(const Event&)>;
  base::Result<Event> waitEvent(const base::Context& ctx, const EventPredicate& accept);

  enum class connectionPhase : std::uint8_t { Idle, Connecting, Connected, Closing, CloseFailed };

  struct response {
    nlohmann::json result;
    base::Error err;
  };
  struct pendingRequest {
    std::shared_ptr<base::Chan<response>> answer;  // Capacity 1; at most one answer.
    bool abandoned = false;
  };
  struct streamKey {
    std::string threadID, turnID, itemID;
    EventKind kind;
    auto operator<=>(const streamKey&) const = default;
  };
  struct streamState {
    // Bounded as an answer is: one message streamed without end must neither grow
    // without end nor, by filling the event list's bytes with text no reader can take,
    // stop the reading for good.
    internal::lines::BoundedText text;
    std::string method;
    nlohmann::json params;
  };
  using turnKey = std::pair<std::string, std::string>;  // (thread, turn)
  struct queuedEvent {
    Event event;
    std::size_t bytes = 0;  // What it counts against Options::MaxQueuedEventBytes.
  };

  // Connection (client.cpp).
  void abortConnect(std::uint64_t generation);
  // Writes one line of the generation, waiting for room while ctx lasts and the
  // connection is not closing. A write that fails or is cut off fails the
  // generation: part of the line may have gone out. One given up before its first
  // byte because ctx ended returns ctx.Err() itself and leaves the generation be.
  base::Error writeGeneration(const base::Context& ctx, const std::string& line,
                              std::uint64_t generation);
  void failGeneration(std::uint64_t generation, const base::Error& err);
  void answerPendingLocked();
  void finishClose(std::uint64_t generation,
                   const std::shared_ptr<internal::nativeproc::OwnedProcess>& process,
                   const base::Error& err);
  base::Error waitClose(const base::Context& ctx);
  void signalLocked();

  // Reading (client_read.cpp).
  void readLoop(std::shared_ptr<internal::nativeproc::OwnedProcess> process,
                std::uint64_t generation);
  // The generation's output has been read to its end, or will not be read further.
  void endDrain(std::uint64_t generation);
  base::Error readOutput(const internal::nativeproc::OutputEvent& chunk,
                         internal::lines::LineBuffer& lines, std::uint64_t generation);
  base::Error receiveGeneration(std::string_view line, std::uint64_t generation);
  // Holds the read loop while the event list of the generation is full, firing
  // outputPaused_ meanwhile. False when the client is going away.
  bool waitForEventRoom(std::uint64_t generation);
  base::Error receiveResponseGeneration(std::uint64_t generation, const incomingMessage& message);
  base::Error receiveServerRequestGeneration(std::uint64_t generation,
                                             const incomingMessage& message);
  void handleServerRequest(const ServerRequest& request);

  // Steer receipts (history.cpp).
  struct userMessageResult {
    UserMessageReceipt receipt;
    base::Error err;
  };
  std::string nextMessageID();
  // The given thread and turn ids, the current ones standing in for empty ones.
  std::pair<std::string, std::string> currentIDs(const std::string& threadID,
                                                 const std::string& turnID) const;
  base::Result<UserMessageReceipt> waitForUserMessageRecovered(const base::Context& ctx,
                                                               const std::string& threadID,
                                                               const std::string& turnID,
                                                               const std::string& messageID);
  userMessageResult waitForUserMessage(const base::Context& ctx, const std::string& threadID,
                                       const std::string& turnID, const std::string& messageID);
  userMessageResult confirmUserMessageInHistory(const base::Context& ctx,
                                                const std::string& messageID,
                                                const std::string& threadID,
                                                const std::string& turnID);

  // Events (event_stream.cpp).
  base::Result<Event> awaitEvent(const base::Context& ctx, const EventPredicate* accept);
  base::Result<std::optional<Event>> takeEventLocked(const EventPredicate* accept);
  void pushEventGeneration(std::uint64_t generation, Event event, std::size_t bytes = 0);
  void queueEventLocked(Event event, std::size_t bytes);
  // Whether the read loop must wait: the limits of Options, twice over while an
  // answer is awaited or a closed connection's output is drained.
  bool eventListFullLocked() const;
  bool answerAwaitedLocked() const;
  bool trackEventLocked(Event& event);
  void mergeStreamLocked(Event& event);
  void flushStreamsLocked(const std::string& threadID, const std::string& turnID);
  void deleteStreamsLocked(const std::string& threadID, const std::string& turnID,
                           const std::string& itemID);

  const Options options_;
  const std::size_t maxLineBytes_;
  const std::size_t stderrTailBytes_;
  const std::chrono::nanoseconds receiptTimeout_;
  const std::size_t maxQueuedEvents_;
  const std::size_t maxQueuedEventBytes_;
  // Ends when the client is destroyed: bounds its read loops and handlers.
  const std::pair<base::Context, base::CancelFunc> lifetime_;

  std::mutex writeMu_;  // Held for the whole write of one line; before mu_.
  mutable std::mutex mu_;
  std::shared_ptr<internal::nativeproc::OwnedProcess> process_;
  std::shared_ptr<base::UniqueFd> stdin_;  // Closed when the last writer lets go.
  // Ends when the current connection starts closing: writes waiting for room give up.
  std::pair<base::Context, base::CancelFunc> writes_{base::Context::Background(), [] {}};
  std::int64_t nextID_ = 0;  // Never reset: ids count over the client's life.
  std::map<std::string, std::shared_ptr<pendingRequest>> pending_;
  std::map<std::string, ServerRequest> server_;
  std::deque<queuedEvent> events_;
  std::size_t queuedBytes_ = 0;           // Of events_ and of the texts in streams_.
  std::shared_ptr<base::Signal> notify_;  // Fired and replaced to wake every waiter.
  // Fired while the read loop waits for room in the event list; replaced once it
  // reads on. A request's answer cannot arrive while it is fired.
  std::shared_ptr<base::Signal> outputPaused_;
  base::Error failure_;  // The current generation's first failure.
  // The closed connection whose output is still read to its end, so that what the
  // app-server wrote before the close still reaches the event list; 0 once none is.
  std::uint64_t draining_ = 0;
  connectionPhase phase_ = connectionPhase::Idle;
  std::uint64_t generation_ = 0;
  std::shared_ptr<base::Signal> connectDone_;
  std::shared_ptr<base::Signal> closeDone_;
  base::Error closeErr_;
  std::string threadID_, activeTurnID_, threadStatus_, model_;
  std::string stderr_;
  std::map<streamKey, streamState> streams_;
  std::set<turnKey> fenced_;

  // Last: its threads use everything above, and are joined before it goes.
  base::OwnedThreads threads_;

  friend class ClientTestPeer;
};

}  // namespace velmorrow::codex::appserver
