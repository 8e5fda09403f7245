#include "nativeagent/codex_session.h"

#include <chrono>
#include <mutex>
#include <optional>
#include <thread>
#include <utility>

#include "base/concurrency/chan.h"
#include "base/concurrency/select.h"
#include "base/concurrency/signal.h"
#include "nativeagent/codex_command.h"
#include "nativeagent/codex_events.h"
#include "nativeagent/result_waiters.h"
#include "velmorrow/codex/appserver/client.h"
#include "velmorrow/internal/lines/bounded_text.h"
#include "workercore/errors.h"
#include "workercore/initial_receipt_session.h"
#include "workercore/native_receipt.h"
#include "workercore/result.h"
#include "workercore/session.h"
#include "workercore/turn.h"

namespace nativeagent {
namespace {

namespace appserver = velmorrow::codex::appserver;
using Clock = std::chrono::system_clock;

constexpr auto kEventPoll = std::chrono::milliseconds(50);
// How much longer than its close a closed session goes on handing on what the agent
// wrote before it: a second more to read what its pipes still held.
constexpr auto kHandOnAfterClose = std::chrono::seconds(1);
// JSON-RPC's "Invalid Request": the app-server's answer to an interrupt that finds no
// active turn, as the turn has completed.
constexpr std::int64_t kInvalidRequest = -32600;

const base::Error ErrSessionComplete = base::Sentinel("native Codex session is already complete");
const base::Error ErrCompletedBeforeAcknowledgement =
    base::Sentinel("native Codex session completed before operation acknowledgement");
const base::Error ErrNoTurnIdentity =
    base::Sentinel("codex app-server did not expose started turn identity");
const base::Error ErrNoNativeIdentity =
    base::Sentinel("codex app-server did not expose required native identity");

std::chrono::nanoseconds closeTimeout(const CodexSetup& setup) {
  return setup.CloseTimeout > std::chrono::nanoseconds::zero() ? setup.CloseTimeout
                                                               : kCodexCloseTimeout;
}

base::Error closeClient(appserver::Client& client, std::chrono::nanoseconds timeout) {
  auto [ctx, cancel] = base::Scoped(base::WithTimeout(base::Context::Background(), timeout));
  return client.Close(ctx);
}

// The context of one step of an opening: ctx, bounded by the step limit unless it
// has a deadline of its own.
std::pair<base::Context, base::ScopedCancel> openingStep(const base::Context& ctx,
                                                         std::chrono::nanoseconds limit) {
  if (ctx.Deadline()) return base::Scoped(base::WithCancel(ctx));
  if (limit <= std::chrono::nanoseconds::zero()) limit = kCodexOpenStepTimeout;
  return base::Scoped(base::WithTimeout(
      ctx, std::chrono::duration_cast<std::chrono::steady_clock::duration>(limit)));
}

workercore::Result ended(std::string status, const std::string& thread) {
  workercore::Result result;
  result.Status = std::move(status);
  result.NativeSessionID = thread;
  return result;
}

workercore::Result failed(const std::string& thread, std::string type, const base::Error& err) {
  workercore::Result result = ended("error", thread);
  result.ErrorType = std::move(type);
  result.ErrorMessage = err.message();
  return result;
}

// The interrupt found the turn completed already. The app-server wrote the turn's
// completion before this answer, so the client holds it among the queued events.
bool interruptFoundTurnOver(const base::Error& err) {
  const auto* refused = base::As<appserver::RPCError>(err);
  return refused != nullptr && refused->Code == kInvalidRequest;
}

std::string resultStatus(const std::string& turnStatus) {
  if (turnStatus == "interrupted" || turnStatus == "cancelled" || turnStatus == "canceled")
    return "stopped";
  if (turnStatus == "completed" || turnStatus == "complete") return "idle";
  return "error";
}

// One Send or Stop handed to the run thread. The hand-over is a rendezvous: the run
// thread takes the operation only while its sender still waits for that.
struct codexOperation {
  enum class Kind { Send, Stop };
  Kind kind = Kind::Send;
  std::string prompt;
  // The sender's context: a stop waits for the interrupt's answer only while it lasts.
  base::Context ctx = base::Context::Background();
  struct reply {
    workercore::NativeReceipt receipt;
    base::Error err;
  };
  base::Chan<reply> done{1};
  base::Signal taken;
  std::mutex mu;
  bool withdrawn = false;  // The sender gave up before it was taken.
};

class codexSession final : public workercore::Session, public workercore::initialReceiptSession {
 public:
  codexSession(std::unique_ptr<appserver::Client> client, const base::Context& parent,
               std::string thread, std::string turn, appserver::TurnOptions options,
               Clock::time_point turnStartedAt, std::chrono::nanoseconds closeTimeout)
      : client_(std::move(client)),
        closeTimeout_(closeTimeout),
        session_(base::WithCancel(base::WithoutCancel(parent))),
        thread_(std::move(thread)),
        options_(std::move(options)),
        initial_{turn},
        turn_(std::move(turn)),
        turnStartedAt_(turnStartedAt) {
    // The opening context's deadline bounded the opening only; its cancellation still
    // ends the session.
    parentCancelled_ = base::AfterDone(parent, [parent, cancel = session_.second] {
      if (!base::Is(parent.Err(), base::ErrDeadlineExceeded)) cancel();
    });
    run_ = std::thread([this] { run(); });
  }
  ~codexSession() override {
    abandoned_.Fire();  // Nobody reads the results any more: the run thread stops handing on.
    handOn_.second();
    if (base::Error err = Close()) (void)err;  // Nobody is left to tell.
    run_.join();
  }

  // Does not join the run thread: the caller may be the one who reads what it still
  // hands on (what the agent wrote before the close, then the turn's end), which the run
  // thread does without asking the agent anything; the destructor joins it.
  base::Error Close() override {
    closing_.Fire();
    std::call_once(cancelOnce_, [this] {
      (void)parentCancelled_.Stop();  // Whether it ran or not, the session ends now.
      session_.second();
    });
    return closeClient(*client_, closeTimeout_);
  }
  std::shared_ptr<base::Chan<workercore::Result>> Results() override { return results_; }
  base::Result<workercore::NativeReceipt> Send(const base::Context& ctx, const std::string&,
                                               const std::string& prompt) override {
    return operate(ctx, codexOperation::Kind::Send, prompt);
  }
  base::Error Stop(const base::Context& ctx) override {
    auto stopped = operate(ctx, codexOperation::Kind::Stop, "");
    return stopped ? nullptr : stopped.error();
  }
  workercore::NativeReceipt InitialReceipt() override { return initial_; }

 private:
  base::Result<workercore::NativeReceipt> operate(const base::Context& ctx,
                                                  codexOperation::Kind kind, std::string prompt);
  void run();
  // Once the session closes or its context ends: hands on every event the client had
  // read (after a close, up to the end of the agent's output, within the close's bound
  // and kHandOnAfterClose), then ends the session as stopped. Asks nothing more of the
  // agent.
  void handOnHeld();
  // The turn ended by itself and the runtime has not taken its end yet.
  bool turnEndUntaken() const { return turnEndInHand_ || results_->Len() > 0; }
  // The next event, or a recovery failure kEventTimeout after one poll interval.
  base::Result<appserver::Event> nextEvent();
  std::shared_ptr<codexOperation> takeOperation();
  // The operation taken out of the queue, unless its sender withdrew it.
  static std::shared_ptr<codexOperation> accept(std::shared_ptr<codexOperation> op);
  // Carries out the operation and answers it; returns the session's last result
  // when the operation ends the session.
  std::optional<workercore::Result> perform(codexOperation& op);
  // Each returns true when the session has ended.
  bool handle(const appserver::Event& event);
  bool finishTurn(const appserver::Event& event);
  // Hands the result to the runtime, taking operations while it waits: the runtime
  // may be the one waiting for an operation, and reads results only after it.
  // Returns true when the session has ended meanwhile (by an operation, whose
  // last result follows this one, or by the session's destruction).
  bool deliver(workercore::Result result);
  // Hands the session's last result on, answering the operations that come meanwhile;
  // nothing is taken after it.
  void deliverLast(workercore::Result result);

  const std::unique_ptr<appserver::Client> client_;
  const std::chrono::nanoseconds closeTimeout_;
  // Ends when the context given to Open is cancelled, or at Close.
  const std::pair<base::Context, base::CancelFunc> session_;
  const base::Context& ctx_ = session_.first;
  const std::string thread_;
  const appserver::TurnOptions options_;
  const workercore::NativeReceipt initial_;
  std::once_flag cancelOnce_;
  base::AfterDoneRegistration parentCancelled_;  // Set by the constructor; stopped by Close.
  const std::shared_ptr<base::Chan<std::shared_ptr<codexOperation>>> ops_ =
      std::make_shared<base::Chan<std::shared_ptr<codexOperation>>>(1);
  // Room for a group of events, which the runtime journals with one save while the
  // run thread reads on.
  const std::shared_ptr<base::Chan<workercore::Result>> results_ =
      std::make_shared<base::Chan<workercore::Result>>(kSessionResultCapacity);
  base::Signal done_;       // The run thread has ended.
  base::Signal closing_;    // Close has begun: nothing more is asked of the agent.
  base::Signal abandoned_;  // The destructor has begun: nobody reads the results.
  // Ends at the destructor: bounds the handing on after a close.
  const std::pair<base::Context, base::CancelFunc> handOn_ =
      base::WithCancel(base::Context::Background());

  // The run thread's own.
  std::string turn_;
  Clock::time_point turnStartedAt_;
  // The turn's assistant messages joined, as much of them as an answer may hold.
  velmorrow::internal::lines::BoundedText output_;
  bool evented_ = false;
  // The end of a turn that ended by itself is being handed on.
  bool turnEndInHand_ = false;

  std::thread run_;  // Last: it uses everything above.
};

base::Result<workercore::NativeReceipt> codexSession::operate(const base::Context& ctx,
                                                              codexOperation::Kind kind,
                                                              std::string prompt) {
  auto op = std::make_shared<codexOperation>();
  op->kind = kind;
  op->prompt = std::move(prompt);
  op->ctx = ctx;
  {
    base::SendCase handed(*ops_, op);
    base::DoneCase cancelled(ctx);
    base::SignalCase over(done_);
    std::size_t which = TRY(base::Select(handed, cancelled, over));
    if (which == 1) return base::Fail(ctx.Err());
    if (which == 2) return base::Fail(ErrSessionComplete);
  }
  {
    base::SignalCase taken(op->taken);
    base::DoneCase cancelled(ctx);
    base::SignalCase over(done_);
    if (TRY(base::Select(taken, cancelled, over)) != 0) {
      std::lock_guard lock(op->mu);
      if (!op->taken.Fired()) {
        op->withdrawn = true;
        return base::Fail(ctx.Err() ? ctx.Err() : ErrSessionComplete);
      }
    }
  }
  std::optional<codexOperation::reply> reply;
  base::RecvCase replied(op->done, &reply);
  base::DoneCase cancelled(ctx);
  base::SignalCase over(done_);
  switch (TRY(base::Select(replied, cancelled, over))) {
    case 1:
      return base::Fail(ctx.Err());
    case 2: {
      auto late = op->done.TryRecv();
      if (!late || !*late) return base::Fail(ErrCompletedBeforeAcknowledgement);
      reply = std::move(**late);
      break;
    }
    default:
      break;
  }
  if (reply->err) return base::Fail(reply->err);
  return reply->receipt;
}

std::shared_ptr<codexOperation> codexSession::takeOperation() {
  auto item = ops_->TryRecv();
  if (!item || !*item) return nullptr;
  return accept(std::move(**item));
}

std::shared_ptr<codexOperation> codexSession::accept(std::shared_ptr<codexOperation> op) {
  if (!op) return nullptr;
  std::lock_guard lock(op->mu);
  if (op->withdrawn) return nullptr;
  op->taken.Fire();
  return op;
}

base::Result<appserver::Event> codexSession::nextEvent() {
  auto [poll, cancelPoll] = base::Scoped(base::WithTimeout(ctx_, kEventPoll));
  return client_->NextEvent(poll);
}

void codexSession::run() {
  // After the last result nothing more comes: the reader learns it from the closed
  // queue, so a closed session's loop ends as soon as it took what was held.
  struct endResults {
    codexSession& session;
    ~endResults() {
      session.results_->Close();
      session.done_.Fire();
    }
  } finished{*this};
  for (;;) {
    if (closing_.Fired()) return handOnHeld();
    if (std::shared_ptr<codexOperation> op = takeOperation()) {
      if (std::optional<workercore::Result> last = perform(*op)) {
        deliverLast(std::move(*last));
        return;
      }
      continue;
    }
    base::Result<appserver::Event> event = nextEvent();
    if (!event) {
      if (ctx_.Err()) return handOnHeld();
      if (appserver::IsRecovery(event.error(), appserver::kEventTimeout)) continue;
      deliverLast(failed(thread_, "codex_transport", event.error()));
      return;
    }
    if (handle(*event)) return;
  }
}

void codexSession::handOnHeld() {
  if (!closing_.Fired()) {
    // The session's context ended without a close: the agent is closed here, so that
    // its output ends too. Only the start is made here; the stop goes on in the client,
    // and a later Close reports its outcome.
    auto [now, cancelNow] = base::WithCancel(base::Context::Background());
    cancelNow();
    (void)client_->Close(now);
  }
  // A closing client reads the agent's output to its end, and tells when it has: only
  // then is nothing more to come.
  auto [bound, cancel] =
      base::Scoped(base::WithTimeout(handOn_.first, closeTimeout_ + kHandOnAfterClose));
  for (;;) {
    base::Result<appserver::Event> event = client_->NextEvent(bound);
    if (event) {
      if (handle(*event)) return;
      continue;
    }
    // The close began during the wait: the events queued before it are still there.
    if (!appserver::IsRecovery(event.error(), appserver::kConnectionReplaced)) break;
  }
  deliverLast(ended("stopped", thread_));
}

std::optional<workercore::Result> codexSession::perform(codexOperation& op) {
  codexOperation::reply reply;
  std::optional<workercore::Result> last;
  if (op.kind == codexOperation::Kind::Send && turn_.empty()) {
    turnStartedAt_ = Clock::now();
    if (auto started = client_->StartTurn(ctx_, op.prompt, options_); !started) {
      turnStartedAt_ = {};
      reply.err = started.error();
    } else {
      turn_ = client_->State().ActiveTurnID;
      if (turn_.empty())
        reply.err = ErrNoTurnIdentity;
      else
        reply.receipt.ID = turn_;
    }
  } else if (op.kind == codexOperation::Kind::Send) {
    auto steered = client_->Steer(ctx_, op.prompt, thread_, turn_);
    if (steered)
      reply.receipt.ID = steered->NativeItemID;
    else
      reply.err = steered.error();
  } else if (op.kind == codexOperation::Kind::Stop && turn_.empty() && turnEndUntaken()) {
    // Nothing is left to stop, and the session goes on: the turn's end follows.
    reply.err = workercore::ErrTurnAlreadyOver;
  } else if (turn_.empty()) {
    last = ended("stopped", thread_);
  } else {
    // An app-server that never answers must not hold the run thread once the stop
    // has given up on it: the turn's events still have to be read.
    auto [interruptCtx, cancelInterrupt] = base::WithCancel(ctx_);
    base::AfterDoneRegistration senderGone = base::AfterDone(op.ctx, cancelInterrupt);
    auto interrupted = client_->InterruptTurn(interruptCtx, thread_, turn_);
    senderGone.Stop();
    cancelInterrupt();
    // An answer behind output held back for the results the sender has not read yet
    // comes only after the sender went on: the interrupt was sent, which is what the
    // stop needs. The turn's end, behind that output, tells whether it ended the turn
    // ("stopped") or found it over already.
    if (!interrupted && interruptFoundTurnOver(interrupted.error()))
      reply.err = workercore::ErrTurnAlreadyOver;  // Its completion is queued: it follows.
    else if (!interrupted &&
             !appserver::IsRecovery(interrupted.error(), appserver::kResponseBehindQueuedEvents))
      // A sender that gave up hears its own reason, not the interrupt's.
      reply.err = op.ctx.Err() ? op.ctx.Err() : interrupted.error();
  }
  (void)op.done.TrySend(std::move(reply));  // Capacity 1, one reply: never fails.
  return last;
}

bool codexSession::handle(const appserver::Event& event) {
  if (!event.ThreadID.empty() && event.ThreadID != thread_) return false;
  if (event.Kind == appserver::EventKind::AssistantMessage) {
    auto text = event.Item.find("text");
    if (text != event.Item.end() && text->is_string() &&
        !text->get_ref<const std::string&>().empty()) {
      output_.Append(text->get_ref<const std::string&>());
      output_.CountCut(event.CutTextBytes);
      workercore::Result message;
      message.Event = codexAssistantEvent(text->get<std::string>(), Clock::now());
      evented_ = true;
      if (deliver(std::move(message))) return true;
    }
  }
  if (std::optional<workercore::SessionEvent> tool = codexSessionEvent(event, Clock::now())) {
    workercore::Result result;
    result.Event = std::move(tool);
    if (deliver(std::move(result))) return true;
  }
  if (event.Kind != appserver::EventKind::TurnCompleted) return false;
  return finishTurn(event);
}

bool codexSession::finishTurn(const appserver::Event& event) {
  auto completion = appserver::TurnCompletedFromEvent(event, thread_, turn_);
  if (!completion) {
    deliverLast(failed(thread_, "codex_terminal", completion.error()));
    return true;
  }
  workercore::Result result = ended(resultStatus(completion->Status), thread_);
  // Codex reports a turn an interrupt ended as interrupted: any other end is its own,
  // even one read after an interrupt that then found no active turn.
  result.EndedByItself = result.Status != "stopped";
  result.Output = output_.Take();
  result.OutputEvented = evented_;
  result.AgentTurnDurationMS = elapsedMilliseconds(turnStartedAt_, Clock::now());
  result.ContextRevision = thread_ + ":" + turn_;
  if (result.Status == "error") {
    codexFailure failure = codexTurnFailure(completion->Turn);
    result.ErrorType = failure.ErrorType;
    result.ErrorMessage = failure.ErrorMessage;
  }
  if (result.Status != "idle") {
    deliverLast(std::move(result));
    return true;
  }
  // Idle before the result is handed on: an operation taken while it waits belongs
  // to the next turn.
  turn_.clear();
  turnStartedAt_ = {};
  evented_ = false;
  turnEndInHand_ = true;
  const bool sessionEnded = deliver(std::move(result));
  turnEndInHand_ = false;
  return sessionEnded;
}

bool codexSession::deliver(workercore::Result result) {
  // Waits while the runtime has not taken the previous result, which throttles
  // event polling (and, through the client's bounded event list, the agent); a
  // closing session's results are still read, an abandoned one's never.
  std::optional<workercore::Result> last;
  for (;;) {
    std::optional<std::shared_ptr<codexOperation>> item;
    // The case keeps its value only when it fires, so each round offers a copy.
    base::SendCase sent(*results_, result);
    base::RecvCase<std::shared_ptr<codexOperation>> taken(last ? nullptr : ops_.get(), &item);
    base::SignalCase gone(abandoned_);
    auto which = base::Select(sent, taken, gone);
    if (!which || *which == 2) return true;
    if (*which == 0) break;
    if (std::shared_ptr<codexOperation> op = accept(item ? std::move(*item) : nullptr))
      last = perform(*op);
  }
  if (!last) return false;
  deliverLast(std::move(*last));
  return true;
}

void codexSession::deliverLast(workercore::Result result) {
  // Operations still come while the runtime has not read it, and the runtime may be
  // the one waiting for one: a stop finds the turn over with this result, which
  // follows; an input has no turn left to reach.
  for (;;) {
    std::optional<std::shared_ptr<codexOperation>> item;
    base::SendCase sent(*results_, result);  // A copy: kept only when it fires.
    base::RecvCase<std::shared_ptr<codexOperation>> taken(ops_.get(), &item);
    base::SignalCase gone(abandoned_);
    auto which = base::Select(sent, taken, gone);
    if (!which || *which != 1) return;
    std::shared_ptr<codexOperation> op = accept(item ? std::move(*item) : nullptr);
    if (!op) continue;
    codexOperation::reply reply;
    if (op->kind == codexOperation::Kind::Send) reply.err = ErrSessionComplete;
    (void)op->done.TrySend(std::move(reply));  // Capacity 1, one reply: never fails.
  }
}

}  // namespace

base::Result<std::shared_ptr<workercore::Session>> openCodex(const base::Context& ctx,
                                                             const workercore::Turn& turn,
                                                             const CodexSetup& setup) {
  auto command = codexAppServerCommand(setup.CodexCommand, setup.MCPCommand);
  if (!command) return base::Fail(base::Join(command.error(), workercore::ErrAgentSetupRejected));
  appserver::Options options;
  options.Command = std::move(*command);
  options.Directory = turn.Directory;
  options.Environment = setup.Environment;
  options.ClientName = "quorbel-worker";
  options.ClientVersion = "2";
  std::unique_ptr<appserver::Client> client = appserver::New(std::move(options));
  // Until the turn starts the prompt has not reached the agent, so a failure up to
  // there settles the turn for certain: it was never delivered.
  {
    auto [step, endStep] = openingStep(ctx, setup.StepTimeout);
    if (auto connected = client->Connect(step); !connected)
      return base::Fail(base::Join(connected.error(), workercore::ErrAgentSetupRejected));
  }

  std::string sandbox = turn.Dangerous ? "danger-full-access" : "workspace-write";
  appserver::ThreadOptions thread;
  thread.Cwd = turn.Directory;
  thread.Model = turn.Model;
  thread.ApprovalPolicy = "never";
  thread.Sandbox = sandbox;
  appserver::TurnOptions turnOptions;
  turnOptions.Model = turn.Model;
  turnOptions.ApprovalPolicy = "never";
  turnOptions.SandboxPolicy = sandbox;
  turnOptions.ReasoningEffort = turn.ThinkingDepth;
  turnOptions.ServiceTier = turn.ServiceTier;

  auto fail = [&client, &setup](base::Error err) {
    // The opening failure is the one to report.
    if (base::Error closeErr = closeClient(*client, closeTimeout(setup))) (void)closeErr;
    return base::Fail(std::move(err));
  };
  {
    auto [step, endStep] = openingStep(ctx, setup.StepTimeout);
    auto opened = turn.ResumeID.empty() ? client->StartThread(step, thread)
                                        : client->ResumeThread(step, turn.ResumeID, thread);
    if (!opened) return fail(base::Join(opened.error(), workercore::ErrAgentSetupRejected));
  }
  Clock::time_point startedAt;
  if (!turn.Prewarm) {
    auto [step, endStep] = openingStep(ctx, setup.StepTimeout);
    startedAt = Clock::now();
    if (auto started = client->StartTurn(step, turn.Prompt, turnOptions); !started)
      return fail(started.error());
  }
  appserver::ClientState state = client->State();
  if (state.ThreadID.empty() || (!turn.Prewarm && state.ActiveTurnID.empty()))
    return fail(ErrNoNativeIdentity);
  return std::make_shared<codexSession>(std::move(client), ctx, state.ThreadID, state.ActiveTurnID,
                                        std::move(turnOptions), startedAt, closeTimeout(setup));
}

}  // namespace nativeagent
