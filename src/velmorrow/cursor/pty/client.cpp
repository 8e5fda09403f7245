/*
 * Drives a cursor agent inside a pseudo-terminal. Start launches the agent with the first prompt
 * on its command line; BeginPrompt types each later prompt into the terminal's input. Hook calls
 * from the agent move each pending prompt along: NotifySession and NotifyPrompt fire ready_ and
 * confirm prompts, and NotifyStop completes them. mu_ guards the pending list, session id,
 * transcript path and flags, and writeMu_ serializes writes to the terminal. The drain thread only
 * watches the process's output errors and its exit, then records the exit as the connection
 * failure and fires done_, which ends every waiter.
 */
#include "velmorrow/cursor/pty/client.h"

#include <algorithm>
#include <array>
#include <chrono>
#include <filesystem>
#include <initializer_list>
#include <system_error>

#include "base/concurrency/clock.h"
#include "base/concurrency/select.h"
#include "base/sprintf.h"
#include "base/system/context_write.h"
#include "base/system/environment.h"
#include "base/text/strings.h"
#include "velmorrow/cursor/pty/command.h"
#include "velmorrow/cursor/pty/errors.h"
#include "velmorrow/internal/nativeproc/input_pipe.h"
#include "velmorrow/internal/nativeproc/process.h"

namespace velmorrow::cursor::pty {
namespace {

namespace nativeproc = internal::nativeproc;
using namespace std::chrono_literals;

// ControlTimeout bounds the wait for readiness only up to kLongestReadyWait.
constexpr auto kDefaultControlTimeout = std::chrono::nanoseconds(30s);
constexpr auto kLongestReadyWait = std::chrono::nanoseconds(30s);
constexpr auto kDefaultStopGrace = std::chrono::nanoseconds(2s);
// Between a typed prompt and the carriage return that submits it, so the agent has
// taken in the whole paste before the key arrives.
constexpr auto kSubmitPause = 50ms;
constexpr int kOutputQueue = 256;
// Both spellings of the cancelled status count as a failed turn.
constexpr std::array<std::string_view, 4> kFailedStatuses = {"error", "failed", "cancelled",
                                                             "canceled"};

// The member's text trimmed; empty when it is absent or not a text.
std::string trimmedText(const nlohmann::json& payload, std::string_view key) {
  if (!payload.is_object()) return "";
  auto found = payload.find(key);
  if (found == payload.end() || !found->is_string()) return "";
  return std::string(base::TrimSpace(found->get_ref<const std::string&>()));
}

// Returns the first key whose trimmed text is non-empty. For example, a conversation_id of "  " is
// skipped in favour of a session_id of "abc".
std::string firstText(const nlohmann::json& payload, std::initializer_list<std::string_view> keys) {
  for (std::string_view key : keys)
    if (std::string text = trimmedText(payload, key); !text.empty()) return text;
  return "";
}

// Each prompt is checked before a pending entry is made or anything is started or typed. A
// cancelled context or an embedded NUL stops it there.
base::Error checkPrompt(const base::Context& ctx, std::string_view prompt) {
  if (base::Error err = ctx.Err()) return err;
  if (prompt.find('\0') != std::string_view::npos)
    return base::Errorf("%w: prompt contains NUL", ErrInvalidOptions);
  return nullptr;
}

// TERM is added only when the environment lacks one, so a caller's own TERM value is kept.
std::vector<std::string> agentEnvironment(const Options& options) {
  std::vector<std::string> environment = options.Environment.value_or(base::ProcessEnvironment());
  bool hasTerm = std::any_of(environment.begin(), environment.end(),
                             [](const std::string& entry) { return entry.starts_with("TERM="); });
  if (!hasTerm) environment.push_back("TERM=xterm-256color");
  return environment;
}

// The started agent and the writing end of its terminal's input.
struct startedAgent {
  std::unique_ptr<nativeproc::OwnedProcess> process;
  base::UniqueFd input;
};

// The first prompt rides on the command line through firstPromptArguments. The pipe's read end
// goes to the process and the write end is kept as the terminal input later prompts are typed
// into.
base::Result<startedAgent> startAgent(const Options& options,
                                      const std::vector<std::string>& command,
                                      std::string_view prompt) {
  base::Pipe pipe = TRY(nativeproc::MakeInputPipe());
  nativeproc::StartRequest request;
  request.Argv = command;
  for (std::string& argument : firstPromptArguments(prompt))
    request.Argv.push_back(std::move(argument));
  request.Directory = options.Directory;
  request.Environment = agentEnvironment(options);
  request.UsePTY = true;  // The input is copied into the terminal by the process's own thread.
  request.OutputBuffer = kOutputQueue;
  std::unique_ptr<nativeproc::OwnedProcess> process =
      TRY(nativeproc::StartWithInput(std::move(request), std::move(pipe.Read)));
  return startedAgent{std::move(process), std::move(pipe.Write)};
}

}  // namespace

// buildCommand validates the options first. If current_path fails, ec receives the error and the
// directory stays empty. Non-positive timeouts are replaced by the defaults.
base::Result<std::unique_ptr<Client>> Client::New(Options options) {
  std::vector<std::string> command = TRY(buildCommand(options));
  if (options.Directory.empty()) {
    std::error_code ec;
    options.Directory = std::filesystem::current_path(ec).string();
  }
  if (options.ControlTimeout <= std::chrono::nanoseconds::zero())
    options.ControlTimeout = kDefaultControlTimeout;
  if (options.StopGrace <= std::chrono::nanoseconds::zero()) options.StopGrace = kDefaultStopGrace;
  if (options.Clock == nullptr) options.Clock = &base::RealClock();
  return std::unique_ptr<Client>(new Client(std::move(options), std::move(command)));
}

Client::Client(Options options, std::vector<std::string> command)
    : options_(std::move(options)), command_(std::move(command)) {}

// Close fails only when stopping the process failed. The drain thread is then abandoned so that
// the Join below does not wait on a process that would not stop.
Client::~Client() {
  if (Close()) drainThread_.Abandon();
  drainThread_.Join();
}

// The caller must hold mu_.
std::shared_ptr<Pending> Client::addPendingLocked(std::string digest) {
  auto pending = std::shared_ptr<Pending>(new Pending(this, prompts_.NextID(), std::move(digest)));
  prompts_.Add(pending);
  return pending;
}

void Client::removePending(const std::shared_ptr<Pending>& pending) {
  std::lock_guard lock(mu_);
  prompts_.Remove(pending);
}

void Client::fail(const base::Error& err) {
  std::lock_guard lock(mu_);
  failLocked(err);
}

void Client::failLocked(const base::Error& err) { prompts_.Fail(err); }

base::Error Client::connectionFailure() const {
  std::lock_guard lock(mu_);
  return connectionFailureLocked();
}

base::Error Client::connectionFailureLocked() const {
  if (prompts_.Failure()) return prompts_.Failure();
  return base::New("cursor pty: connection closed");
}

// started_ is set under the lock before the slow start, so a concurrent second Start fails at
// once. The first pending entry exists before the process does, so the agent's first prompt hook
// can find it. If the start fails, the entry is removed and the failure is recorded, so later
// calls report it instead of waiting.
base::Result<std::shared_ptr<Pending>> Client::Start(const base::Context& ctx,
                                                     std::string_view prompt) {
  TRY(checkPrompt(ctx, prompt));
  std::shared_ptr<Pending> first;
  {
    std::lock_guard lock(mu_);
    if (started_ || closed_)
      return base::Fail(base::Errorf("%w: already started or closed", ErrInvalidOptions));
    started_ = true;
    first = addPendingLocked(promptDigest(prompt));
  }
  base::Result<startedAgent> agent = startAgent(options_, command_, prompt);
  if (!agent) {
    removePending(first);
    fail(agent.error());
    return base::Fail(agent.error());
  }
  nativeproc::OwnedProcess* process = agent->process.get();
  {
    std::lock_guard lock(mu_);
    process_ = std::move(agent->process);
    input_ = std::move(agent->input);
  }
  // The drain thread gets the raw pointer, which stays valid because process_ is kept for the
  // client's life.
  drainThread_.Start([this, process] { drain(process); });
  return first;
}

// Select reports the index of the case that fired: 0 is ready_, 1 is done_, 2 is the caller's
// context and 3 is the timer. With a ControlTimeout of 60 s the timer fires after 30 s and the
// result is ErrHookNotReady.
base::Error Client::waitUntilReady(const base::Context& ctx) const {
  auto timeout = std::min(options_.ControlTimeout, kLongestReadyWait);
  std::size_t fired =
      TRY(base::Select(base::SignalCase(ready_), base::SignalCase(done_), base::DoneCase(ctx),
                       base::TimerCase(std::chrono::steady_clock::now() + timeout)));
  switch (fired) {
    case 0:
      return nullptr;
    case 1:
      return connectionFailure();
    case 2:
      return ctx.Err();
    default:
      return ErrHookNotReady;
  }
}

base::Result<std::shared_ptr<Pending>> Client::BeginPrompt(const base::Context& ctx,
                                                           std::string_view prompt) {
  TRY(checkPrompt(ctx, prompt));
  {
    // Before a start no hook can ever make the session ready: say so at once.
    std::lock_guard lock(mu_);
    if (!started_) return base::Fail(ErrNotStarted);
  }
  // Readiness is awaited outside mu_, so the state is checked again afterwards, because Close or a
  // failure may have come during the wait.
  TRY(waitUntilReady(ctx));
  std::shared_ptr<Pending> pending;
  {
    std::lock_guard lock(mu_);
    if (!started_ || !process_) return base::Fail(ErrNotStarted);
    if (closed_ || prompts_.Failure()) return base::Fail(connectionFailureLocked());
    // The digest is taken from the text as it is typed, which is the form the prompt hook later
    // reports. The entry is added before typing so that a hook arriving mid-typing finds it, and
    // it is removed again if typing fails.
    pending = addPendingLocked(promptDigest(typedPromptText(prompt)));
  }
  if (base::Error err = type(ctx, prompt)) {
    removePending(pending);
    return base::Fail(err);
  }
  return pending;
}

// writeMu_ keeps two prompts' bytes from interleaving, and because Close resets the input under
// the same lock, the descriptor is not closed mid-write. The sequence is the text, the pause, then
// the carriage return. If writing fails because closing began, rather than because the caller's
// context ended, the connection failure is reported instead of the bound context's cancellation.
base::Error Client::type(const base::Context& ctx, std::string_view prompt) {
  // Close ends typing that still waits, and closes the input only under writeMu_.
  internal::prompts::Bound bound = closing_.Bind(ctx);
  const base::Context& typing = bound.Context();
  std::lock_guard typingLock(writeMu_);
  int input = -1;
  {
    std::lock_guard lock(mu_);
    input = input_.Get();
  }
  base::Error err = input < 0 ? connectionFailure() : nullptr;
  if (!err) err = base::WriteAllWithContext(typing, input, typedPromptBytes(prompt));
  if (!err) err = options_.Clock->SleepFor(typing, kSubmitPause);
  if (!err) err = base::WriteAllWithContext(typing, input, "\r");
  if (err && closing_.Begun() && !ctx.Err()) return connectionFailure();
  return err;
}

Awaited Client::Await(const base::Context& ctx, const std::shared_ptr<Pending>& pending) {
  if (!pending) return {{}, base::Errorf("%w: pending is nil", ErrInvalidOptions)};
  if (!pending->BelongsTo(this))
    return {{}, base::Errorf("%w: pending belongs to another client", ErrInvalidOptions)};

  // A completion that raced the end still counts.
  Pending::Waited waited = pending->Wait(ctx, done_);
  // With no answer, the wait ended either because done_ fired, giving the connection failure, or
  // because the caller's context ended.
  if (!waited.answer) return {{}, waited.ended ? connectionFailure() : ctx.Err()};
  base::Result<StopAnswer>& reply = *waited.answer;

  Receipt receipt;
  receipt.RequestID = pending->RequestID();
  {
    std::lock_guard lock(mu_);
    receipt.SessionID = sessionID_;
    receipt.ReceiptID = pending->receiptID_;
  }
  if (!reply) {
    receipt.Status = "connection_error";
    return {std::move(receipt), reply.error()};
  }
  // The status is lower-cased, and an absent one reads "stop". A payload status of " Cancelled "
  // becomes "cancelled", which returns the full receipt together with ErrTurnFailed.
  receipt.Status = base::LowerASCII(trimmedText(reply->Payload, "status"));
  if (receipt.Status.empty()) receipt.Status = "stop";
  receipt.Payload = std::move(reply->Payload);
  receipt.Reply = std::move(reply->Reply);
  receipt.Turn = reply->Turn;
  receipt.TranscriptPath = std::move(reply->TranscriptPath);
  receipt.Completed = std::move(reply->Completed);
  receipt.Interrupted = reply->Interrupted;
  bool failed = std::find(kFailedStatuses.begin(), kFailedStatuses.end(), receipt.Status) !=
                kFailedStatuses.end();
  base::Error err = failed ? base::Errorf("%w: status %s", ErrTurnFailed, receipt.Status) : nullptr;
  return {std::move(receipt), err};
}

// The first session id seen is kept for good. A later, different one fails every pending prompt
// with ErrSessionMismatch. The transcript path takes the latest non-empty value.
base::Error Client::updateIdentity(const nlohmann::json& payload) {
  std::string candidate = firstText(payload, {"conversation_id", "session_id"});
  std::string transcript = trimmedText(payload, "transcript_path");
  std::lock_guard lock(mu_);
  if (!candidate.empty() && !sessionID_.empty() && candidate != sessionID_) {
    base::Error mismatch =
        base::Errorf("%w: expected %s received %s", ErrSessionMismatch, sessionID_, candidate);
    failLocked(mismatch);
    return mismatch;
  }
  if (!candidate.empty()) sessionID_ = candidate;
  if (!transcript.empty()) transcriptPath_ = transcript;
  return nullptr;
}

base::Error Client::NotifySession(const nlohmann::json& payload) {
  TRY(updateIdentity(payload));
  ready_.Fire();
  return nullptr;
}

// Only the oldest unconfirmed prompt with the same digest is confirmed per hook. Its receipt id is
// the agent's own id when one is given; otherwise it is built as "cursor-prompt:<session>:<request
// id>:<digest>". A matched prompt also counts as readiness. A hook that matches nothing is
// ignored.
base::Error Client::NotifyPrompt(const nlohmann::json& payload) {
  TRY(updateIdentity(payload));
  std::string prompt = trimmedText(payload, "prompt");
  if (prompt.empty()) prompt = trimmedText(payload, "user_prompt");
  std::string digest = promptDigest(prompt);
  std::string agentReceipt = firstText(payload, {"generation_id", "message_id", "uuid"});
  bool matched = false;
  {
    std::lock_guard lock(mu_);
    for (const std::shared_ptr<Pending>& pending : prompts_.Waiting()) {
      if (!pending->receiptID_.empty() || pending->digest_ != digest) continue;
      pending->receiptID_ =
          !agentReceipt.empty()
              ? agentReceipt
              : base::Sprintf("cursor-prompt:%s:%d:%s", sessionID_, pending->RequestID(), digest);
      matched = true;
      break;
    }
  }
  if (matched) ready_.Fire();
  return nullptr;
}

base::Error Client::NotifyStop(const nlohmann::json& payload) {
  TRY(updateIdentity(payload));
  StopAnswer answer;
  answer.Payload = payload;
  {
    std::lock_guard lock(mu_);
    answer.TranscriptPath = transcriptPath_;
  }
  // Read outside mu_: it is file I/O.
  if (options_.ReadReply) answer.Reply = options_.ReadReply(answer.TranscriptPath);
  std::vector<std::shared_ptr<Pending>> completed;
  {
    std::lock_guard lock(mu_);
    // stops_ is read before incrementing, so the first stop is turn 0. Interrupted reflects
    // whether an interrupt had been requested before this stop arrived.
    answer.Turn = stops_++;
    answer.Interrupted = interruptRequested_;
    completed = takeStoppedLocked();
  }
  for (const std::shared_ptr<Pending>& pending : completed)
    answer.Completed.push_back(pending->RequestID());
  // Answers are delivered outside mu_, each pending prompt receiving the same answer, including
  // the full list of request ids this stop completed.
  for (const std::shared_ptr<Pending>& pending : completed) pending->Deliver(answer);
  return nullptr;
}

// Everything up to and including the newest confirmed prompt is taken, oldest first. With waiting
// [A confirmed, B confirmed, C unconfirmed], the reverse search stops at B, rend minus it is 2,
// and A and B complete while C keeps waiting. When nothing is confirmed, only the oldest prompt
// completes.
std::vector<std::shared_ptr<Pending>> Client::takeStoppedLocked() {
  // A prompt typed while a turn runs waits in the terminal until that turn has
  // stopped, and its own turn confirms it. An agent that takes several typed prompts
  // into one turn confirms each of them: that turn's stop ends them all.
  const std::vector<std::shared_ptr<Pending>>& waiting = prompts_.Waiting();
  auto confirmed = [](const std::shared_ptr<Pending>& pending) {
    return !pending->receiptID_.empty();
  };
  auto lastConfirmed = std::find_if(waiting.rbegin(), waiting.rend(), confirmed);
  if (lastConfirmed == waiting.rend()) return prompts_.TakeOldest(1);
  return prompts_.TakeOldest(static_cast<std::size_t>(waiting.rend() - lastConfirmed));
}

ClientState Client::State() const {
  std::lock_guard lock(mu_);
  ClientState state{.Started = started_,
                    .Ready = ready_.Fired(),
                    .Closed = closed_,
                    .InterruptRequested = interruptRequested_,
                    .SessionID = sessionID_,
                    .TranscriptPath = transcriptPath_,
                    .Pending = {},
                    .Error = prompts_.Failure().message()};
  for (const std::shared_ptr<Pending>& pending : prompts_.Waiting())
    state.Pending.push_back({pending->RequestID(), pending->receiptID_});
  return state;
}

// cancelMu_ serializes cancels, and a repeat while an interrupt is still marked returns success
// without signalling again. If the interrupt fails but the process has already ended, that counts
// as success. Otherwise the mark is cleared so a later Cancel can try again.
base::Error Client::Cancel(const base::Context&) {
  std::lock_guard cancel(cancelMu_);
  nativeproc::OwnedProcess* process = nullptr;
  {
    std::lock_guard lock(mu_);
    if (closed_ || interruptRequested_) return nullptr;
    if (!process_) return ErrNotStarted;
    // Every prompt's stop came: the agent is idle, and an interrupt would only reach
    // its terminal.
    if (prompts_.Waiting().empty() && !prompts_.Failure())
      return internal::prompts::ErrNoPromptRunning;
    process = process_.get();  // Set once and kept for the client's life.
    // Marked before the signal, in the same hold as the check above, so that every
    // stop that follows the check is known to come after the interrupt.
    interruptRequested_ = true;
  }
  base::Error err = process->Interrupt();
  if (!err || done_.Fired()) return nullptr;
  std::lock_guard lock(mu_);
  interruptRequested_ = false;
  return err;
}

// closed_ is set first so that no new prompt is accepted. closing_ then ends any typing that is
// waiting, and only after that is the input reset. Taking writeMu_ before mu_ matches the order
// used in type. With no process, done_ is fired here so that waiters still end. A failed stop is
// recorded as the connection failure and returned.
base::Error Client::Close() {
  nativeproc::OwnedProcess* process = nullptr;
  {
    std::lock_guard lock(mu_);
    closed_ = true;
    process = process_.get();
  }
  closing_.Begin();
  {
    std::lock_guard typing(writeMu_);
    std::lock_guard lock(mu_);
    input_.Reset();
  }
  if (process == nullptr) {
    done_.Fire();
    return nullptr;
  }
  if (base::Error err =
          process->CloseWithOptions(options_.StopGrace, std::chrono::nanoseconds(0))) {
    fail(err);
    return err;
  }
  done_.Wait();
  drainThread_.Join();
  return nullptr;
}

// Recv fails only when the destructor abandons the thread. An empty event means the output has
// ended, and the loop moves on to reap the process. The exit becomes the failure only when no
// earlier failure was recorded, so an output error or a session mismatch stays the reported cause.
void Client::drain(nativeproc::OwnedProcess* process) {
  const std::shared_ptr<base::Chan<nativeproc::OutputEvent>>& events = process->Events();
  while (true) {
    base::Result<std::optional<nativeproc::OutputEvent>> event =
        events->Recv(drainThread_.Abandoned());
    if (!event) {
      done_.Fire();  // Abandoned by the destructor: the agent would not stop.
      return;
    }
    if (!*event) break;
    if ((*event)->Err) fail((*event)->Err);  // Terminal output itself is never read.
  }
  nativeproc::ExitResult exit = process->Wait();
  {
    std::lock_guard lock(mu_);
    if (!prompts_.Failure())
      failLocked(base::Errorf("cursor pty: process exited %d: %s", exit.ExitCode,
                              exit.Err ? exit.Err.message() : std::string("no wait failure")));
  }
  done_.Fire();
}

}  // namespace velmorrow::cursor::pty
