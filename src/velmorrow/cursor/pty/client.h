// Drives the Cursor agent in a pseudo-terminal. Its terminal output is never read
// for meaning: the first prompt goes on the command line, later ones are typed, and
// all the client learns of the conversation (session id, transcript, accepted
// prompts, turn ends) comes from the agent's hooks, which the hook bridge forwards
// as notifications. Each prompt is pending until a stop notification, the
// process's end or a failure completes it.
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/concurrency/chan.h"
#include "base/concurrency/context.h"
#include "base/concurrency/signal.h"
#include "base/result.h"
#include "base/system/fd.h"
#include "velmorrow/cursor/pty/options.h"
#include "velmorrow/internal/nativeproc/reader_thread.h"
#include "velmorrow/internal/prompts/tracker.h"

namespace velmorrow::internal::nativeproc {
class OwnedProcess;
}

namespace velmorrow::cursor::pty {

class Client;

// What the stop that ended a prompt said: its payload, and the turn's reply as it
// stood then (when Options.ReadReply is set).
struct StopAnswer {
  nlohmann::json Payload;
  std::optional<std::string> Reply;
  std::uint64_t Turn = 0;      // How many stops the client had before this one.
  std::string TranscriptPath;  // The transcript the hooks named by then.
  // The request ids of every prompt this stop ended, in the order they were sent.
  std::vector<std::int64_t> Completed;
  // The client had interrupted the agent before this stop came: it may be the
  // interrupt's answer rather than the end of a turn the agent finished.
  bool Interrupted = false;
};

// One prompt in flight, shared by the client's pending list and its awaiter; its
// answer is the stop notification's.
class Pending : public internal::prompts::Prompt<StopAnswer> {
 private:
  friend class Client;
  Pending(const Client* owner, std::int64_t requestID, std::string digest)
      : Prompt(owner, requestID), digest_(std::move(digest)) {}

  const std::string digest_;  // promptDigest of the text the hook will report.
  std::string receiptID_;     // Guarded by the client's mu_; empty until confirmed.
};

// What Await learned of one prompt.
struct Receipt {
  std::string SessionID;
  std::int64_t RequestID = 0;
  std::string Status;  // The stop's status, trimmed and lower-cased; "stop" when none.
  std::string ReceiptID;
  nlohmann::json Payload;  // The stop notification's payload; null without one.
  // The turn's reply read when the stop arrived; none without a stop or ReadReply.
  std::optional<std::string> Reply;
  // Of the stop that ended the prompt (StopAnswer); zero and empty without one.
  std::uint64_t Turn = 0;
  std::string TranscriptPath;
  std::vector<std::int64_t> Completed;
  bool Interrupted = false;
};

// Await's outcome: a receipt, and the failure when the turn did not end well (a
// failing status comes with its receipt).
struct Awaited {
  pty::Receipt Receipt;
  base::Error Err;
};

struct PendingState {
  std::int64_t RequestID = 0;
  std::string ReceiptID;
  bool operator==(const PendingState&) const = default;
};

struct ClientState {
  bool Started = false;
  bool Ready = false;
  bool Closed = false;
  bool InterruptRequested = false;
  std::string SessionID;
  std::string TranscriptPath;
  std::vector<PendingState> Pending;  // In pending order.
  std::string Error;                  // The recorded failure's text, or empty.
};

// All members are safe from any thread. The destructor closes the client.
class Client {
 public:
  // Builds the command line (buildCommand) and applies the defaults; nothing starts.
  static base::Result<std::unique_ptr<Client>> New(Options options);
  Client(const Client&) = delete;
  Client& operator=(const Client&) = delete;
  ~Client();

  // Starts the agent with the prompt as its last argument (once) and returns that
  // prompt's pending. An ended context gives its failure; a NUL in the prompt or a
  // second start wraps ErrInvalidOptions; a failed process start is returned as it
  // is and recorded as the client's failure.
  base::Result<std::shared_ptr<Pending>> Start(const base::Context& ctx, std::string_view prompt);
  // Waits (up to the control timeout) until the hook session is live, then types the
  // prompt, pauses 50 ms and submits it with a carriage return. ErrHookNotReady when
  // the hook session stays silent; the recorded failure once the client failed or
  // ended; ErrNotStarted before Start; ctx's failure when it ends first (then a
  // prompt partly typed is not submitted).
  base::Result<std::shared_ptr<Pending>> BeginPrompt(const base::Context& ctx,
                                                     std::string_view prompt);
  // Waits for the prompt's completion. A stop whose status is "error", "failed",
  // "cancelled" or "canceled" gives ErrTurnFailed with its receipt; a client
  // failure gives a "connection_error" receipt with that failure; when the client
  // ends or ctx ends first, an empty receipt with the connection failure or ctx's.
  Awaited Await(const base::Context& ctx, const std::shared_ptr<Pending>& pending);

  // The hook events SessionStart, UserPromptSubmit and Stop, as the bridge relays
  // them. A payload naming a session other than the known one fails the client and
  // every pending prompt and returns ErrSessionMismatch. UserPromptSubmit confirms
  // the oldest unconfirmed prompt of its text; a Stop reads the turn's reply
  // (Options.ReadReply) and ends the prompts up to the last confirmed one, or the
  // oldest alone when none is: a prompt the agent has not yet taken waits for the
  // stop of its own turn.
  base::Error NotifySession(const nlohmann::json& payload);
  base::Error NotifyPrompt(const nlohmann::json& payload);
  base::Error NotifyStop(const nlohmann::json& payload);

  ClientState State() const;

  // Interrupts the agent (SIGINT to each identity-confirmed member of its group)
  // once; the turn still ends with the agent's stop. Does nothing when closed or
  // already interrupted; ErrNotStarted without a process;
  // internal::prompts::ErrNoPromptRunning, interrupting nothing, when every prompt's
  // stop came already.
  base::Error Cancel(const base::Context& ctx);
  // Closes the agent's input and stops its process group (each step of the
  // escalation given StopGrace), then waits until the client has ended. A stop that
  // fails is returned and fails every pending prompt; a later Close tries again.
  base::Error Close();

  const std::vector<std::string>& Command() const { return command_; }

 private:
  Client(Options options, std::vector<std::string> command);

  std::shared_ptr<Pending> addPendingLocked(std::string digest);
  void removePending(const std::shared_ptr<Pending>& pending);
  // Records the client's failure (the first one stays) and completes every pending
  // prompt with the recorded one.
  void fail(const base::Error& err);
  void failLocked(const base::Error& err);
  base::Error connectionFailure() const;
  base::Error connectionFailureLocked() const;
  // The shared first step of the notifications: learns the session id and the
  // transcript path, or fails the client on a session mismatch.
  base::Error updateIdentity(const nlohmann::json& payload);
  // Takes the prompts a stop ends, oldest first: up to the last one the agent
  // confirmed, or the oldest alone when it confirmed none.
  std::vector<std::shared_ptr<Pending>> takeStoppedLocked();
  base::Error waitUntilReady(const base::Context& ctx) const;
  // Types the prompt, pauses and submits it, under writeMu_.
  base::Error type(const base::Context& ctx, std::string_view prompt);
  void drain(internal::nativeproc::OwnedProcess* process);

  const Options options_;
  const std::vector<std::string> command_;

  std::mutex writeMu_;   // Held while one prompt is typed, paused and submitted.
  std::mutex cancelMu_;  // Makes Cancel single-flight; before mu_.

  mutable std::mutex mu_;
  std::unique_ptr<internal::nativeproc::OwnedProcess> process_;  // Set once, at start.
  base::UniqueFd input_;  // Non-blocking; the process's terminal reads the other end.
  bool started_ = false;
  bool closed_ = false;
  bool interruptRequested_ = false;
  std::string sessionID_;
  std::string transcriptPath_;
  std::uint64_t stops_ = 0;                      // Stop notifications taken so far.
  internal::prompts::Tracker<Pending> prompts_;  // Its failure is the client's.

  base::Signal ready_;  // The hook session is known to be live.
  base::Signal done_;   // The process is gone, or the client closed without one.
  // Begun by Close: typing that waits for room or pauses gives up.
  internal::prompts::Closing closing_;
  // Abandoned by the destructor when the agent could not be stopped.
  internal::nativeproc::ReaderThread drainThread_;
};

}  // namespace velmorrow::cursor::pty
