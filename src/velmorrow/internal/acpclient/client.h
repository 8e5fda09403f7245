// The worker's Agent Client Protocol client: drives one agent process, started as
// an owned process group and spoken to in JSON-RPC 2.0 lines over its standard
// input and output, and one current ACP session in it. The first failure of the
// connection is kept and answers every waiting and later request.
#pragma once

#include <atomic>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/concurrency/chan.h"
#include "base/concurrency/context.h"
#include "base/concurrency/owned_threads.h"
#include "base/concurrency/signal.h"
#include "base/result.h"
#include "base/system/fd.h"
#include "velmorrow/internal/acpclient/messages.h"
#include "velmorrow/internal/acpclient/provider_tracker.h"
#include "velmorrow/internal/acpclient/types.h"
#include "velmorrow/internal/acpclient/update_collector.h"
#include "velmorrow/internal/nativeproc/reader_thread.h"
#include "velmorrow/internal/prompts/tracker.h"

namespace velmorrow::internal::nativeproc {
class OwnedProcess;
}

namespace velmorrow::internal::lines {
class LineBuffer;
}

namespace velmorrow::internal::acpclient {
class logReader;
}

namespace velmorrow::internal::acpclient {

class Client;

// Room for exactly one answer to a control request; the first delivery wins and
// nobody waits to deliver.
using responseSlot = std::shared_ptr<base::Chan<rpcResponse>>;

// One prompt in flight, from BeginPrompt until its one AwaitPrompt; its answer is
// the result of "session/prompt".
class PendingPrompt : public prompts::Prompt<nlohmann::json> {
 public:
  const std::string& SessionID() const { return sessionID_; }

 private:
  friend class Client;
  PendingPrompt(const Client* client, std::int64_t requestID, std::string sessionID)
      : Prompt(client, requestID), sessionID_(std::move(sessionID)) {}

  const std::string sessionID_;
  // Guarded by the client's mu_.
  updateCollector updates_;
  // Guarded by the client's mu_: updates are collected until the prompt's outcome
  // is decided.
  bool running_ = true;
  // Guarded by the client's mu_: the prompt's place among the answers read (1, 2, ...
  // in the order the agent answered), 0 while none was.
  std::uint64_t answerOrder_ = 0;
};

// All members are safe from any thread; several prompts may be in flight. The
// destructor closes the client (and, when the agent could not be stopped, ends its
// read loop anyway) and joins every thread the client started. A vendor whose
// agent needs a check of every finished prompt derives from it and extends
// AwaitPrompt.
class Client {
 public:
  // Checks the command (ErrInvalidOptions "command is empty", "command contains
  // NUL"), applies the defaults and makes the folder absolute. Nothing is started.
  static base::Result<std::unique_ptr<Client>> New(Options options);
  Client(const Client&) = delete;
  Client& operator=(const Client&) = delete;
  virtual ~Client();

  // Starts the agent and its read loop and performs "initialize", which must answer
  // protocol version 1 (else ErrProtocolViolation "initialize returned no protocol
  // version" or ErrUnsupportedProtocol, and the client is closed). Once only:
  // ErrAlreadyStarted afterwards, and after Close.
  base::Result<InitializeResult> Start(const base::Context& ctx);
  // Creates a session and makes it current once its configuration is confirmed. A
  // failed request leaves the client as it was; a failed configuration closes it.
  // An "authentication required" answer is met with one authentication pass.
  base::Result<std::string> NewSession(const base::Context& ctx, const SessionOptions& options);
  // Loads a session (its id trimmed; ErrInvalidOptions when blank or holding NUL).
  // Until it is loaded and configured prompts fail with ErrNoSession, also when the
  // load fails; a failed configuration closes the client.
  base::Error LoadSession(const base::Context& ctx, std::string_view sessionID,
                          const SessionOptions& options);
  // Sends a prompt to the current session without waiting for it. ErrNoSession
  // while no session is ready.
  base::Result<std::shared_ptr<PendingPrompt>> BeginPrompt(const base::Context& ctx,
                                                           std::string_view prompt,
                                                           const PromptOptions& options);
  // Waits for the prompt's end. When ctx ends first, an answer already delivered is
  // still the prompt's; otherwise "session/cancel" is sent and the agent gets
  // CancelGrace to answer (after that its process tree is stopped), and the prompt
  // fails wrapping ctx's failure, whatever stop reason that answer names. A prompt of
  // another client, or one already awaited, fails with ErrInvalidOptions.
  virtual base::Result<PromptReceipt> AwaitPrompt(const base::Context& ctx,
                                                  const std::shared_ptr<PendingPrompt>& pending);
  // Sends "session/cancel" for the current session; the prompt then ends with
  // whatever the agent answers. ErrNoSession without a session;
  // prompts::ErrNoPromptRunning, sending nothing, when the agent had answered every
  // prompt (or its outcome was decided otherwise) already. Waits for room in
  // the agent's input while ctx lasts (ControlTimeout when ctx has no deadline),
  // but while a prompt's write holds the input only for CancelGrace: an agent that
  // takes no more of it is not reading its input and would never see the cancel,
  // so the connection fails with ErrInputBlocked, which Cancel returns, and only
  // Close (which cuts the write) is left to do.
  base::Error Cancel(const base::Context& ctx);
  // The prompt's place among the answers read: 1 for the first prompt the agent
  // answered, 2 for the next, and so on; 0 while its answer has not been read.
  std::uint64_t AnswerOrder(const PendingPrompt& pending) const;
  // Closes the agent's input, stops its process tree and waits for the read loop.
  // A stop that fails is returned ("acp: close: ...") after a bounded wait; a later
  // Close tries again. Once closed, later calls wait for the end and succeed.
  base::Error Close();
  std::string SessionID() const;
  // Fires once the connection has ended (the agent's output ended or Close finished).
  const base::Signal& Done() const { return done_; }
  // The connection's recorded failure; ErrConnectionClosed when it ended without one,
  // null while it lasts.
  base::Error Failure() const;

  // Updates and notifications the agent sent, as long as the queue has room; the
  // rest are counted. Closed once the connection has ended.
  const std::shared_ptr<base::Chan<Event>>& Events() const { return events_; }
  std::uint64_t DroppedEvents() const { return droppedEvents_.load(); }

 protected:
  // Options as New accepted them (checked, defaults applied).
  explicit Client(Options options);
  // Checks the options and applies the defaults, as New does.
  static base::Result<Options> accepted(Options options);

 private:
  friend class ClientTestPeer;

  // Requests (client.cpp).
  struct begunRequest {
    std::int64_t id = 0;
    responseSlot slot;
  };
  base::Result<begunRequest> beginRequest(const base::Context& ctx, std::string_view method,
                                          const nlohmann::json& params);
  // Under mu_: why no request can be sent now, or null.
  base::Error requestRefusedLocked() const;
  // Under mu_: whether a prompt's outcome is still undecided.
  bool promptRunningLocked() const;
  // Writes one line under ctx (ControlTimeout when ctx has no deadline) and Close.
  // A write cut off after it began, or failed, fails the connection: part of the
  // line may have gone out.
  base::Error send(const base::Context& ctx, const std::string& line);
  base::Error writeLine(const base::Context& ctx, const std::string& line);
  base::Result<nlohmann::json> controlRequest(const base::Context& ctx, std::string_view method,
                                              const nlohmann::json& params);
  void removeRequest(std::int64_t id);
  // Takes the prompt off the books once its outcome is known; returns what it kept of
  // its updates.
  updateCollector finishPrompt(const std::shared_ptr<PendingPrompt>& pending);
  static std::int64_t nowMS();
  base::Error connectionError() const;
  void setReadError(const base::Error& err);
  void closeChannels();

  // Sessions (session.cpp).
  base::Result<nlohmann::json> sessionRequest(const base::Context& ctx, std::string_view method,
                                              const nlohmann::json& params);
  bool authenticate(const base::Context& ctx);
  base::Error configureSession(const base::Context& ctx, const std::string& sessionID,
                               const std::set<std::string>& offered);

  // Prompts (prompt.cpp).
  base::Result<nlohmann::json> awaitCancelled(const base::Context& ctx, PendingPrompt& pending);

  // Reading (read_loop.cpp).
  void readLoop();
  void consumeLines(lines::LineBuffer& buffer);
  base::Error handleLine(std::string_view line);
  base::Error handleResponse(const nlohmann::json& message);
  base::Error handleUpdate(const nlohmann::json& message, std::string_view line);
  base::Error handleAgentRequest(const nlohmann::json& message, std::string_view line);
  base::Error checkSession(std::string_view received) const;
  std::optional<std::string> decidePermission(const PermissionRequest& request);
  void handleProviderLine(std::string_view line);
  void publish(Event event);
  void protocolFailure(const base::Error& err);
  void stopProcessInBackground();
  void finishReading(nativeproc::OwnedProcess& process, const lines::LineBuffer& output,
                     logReader* log);

  const Options options_;

  std::shared_mutex sessionMu_;  // Writer: session changes; reader: prompt starts.
  // The turn to write one whole line, held before mu_: a one-item queue rather than a
  // mutex, so a writer waits for it only as long as its context lasts.
  const std::shared_ptr<base::Chan<bool>> writeTurn_ = base::MakeChan<bool>(1);

  mutable std::mutex mu_;
  std::unique_ptr<nativeproc::OwnedProcess> process_;  // Set once, at start.
  base::UniqueFd stdin_;
  bool started_ = false;
  bool closed_ = false;
  std::string sessionID_;
  bool sessionReady_ = false;
  std::vector<AuthMethod> authMethods_;
  std::int64_t nextID_ = 0;  // Prompts and control requests share one sequence.
  std::map<std::int64_t, responseSlot> requests_;  // Control requests awaiting answers.
  // The updates since the last prompt was answered; the next one answered takes them.
  updateCollector unclaimed_;
  std::uint64_t answersRead_ = 0;            // Prompts whose answer was read so far.
  prompts::Tracker<PendingPrompt> prompts_;  // Its failure is the connection's.
  std::string stderr_;
  providerTracker providers_;

  // Begun by Close: a line write still waiting for room, and a permission decision
  // still running, give up.
  prompts::Closing closing_;

  std::once_flag fatal_;
  base::Signal done_;
  const std::shared_ptr<base::Chan<Event>> events_;
  std::atomic<std::uint64_t> droppedEvents_{0};
  std::atomic<bool> stopStarted_{false};
  std::atomic<int> promptWrites_{0};  // Prompts being written to the agent's input.

  // Abandoned by the destructor when the agent could not be stopped.
  nativeproc::ReaderThread readLoop_;
  // Last: permission deciders and process stops, joined before the rest goes.
  base::OwnedThreads helpers_;
};

}  // namespace velmorrow::internal::acpclient
