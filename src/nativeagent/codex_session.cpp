#include "nativeagent/codex_session.h"

#include <chrono>
#include <mutex>
#include <thread>
#include <utility>

#include "base/concurrency/chan.h"
#include "base/concurrency/select.h"
#include "base/concurrency/signal.h"
#include "nativeagent/codex_command.h"
#include "nativeagent/codex_events.h"
#include "velmorrow/codex/appserver/client.h"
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
constexpr auto kCloseDeadline = std::chrono::seconds(2);

const base::Error ErrSessionComplete = base::Sentinel("native Codex session is already complete");
const base::Error ErrCompletedBeforeAcknowledgement =
    base::Sentinel("native Codex session completed before operation acknowledgement");
const base::Error ErrNoTurnIdentity =
    base::Sentinel("codex app-server did not expose started turn identity");
const base::Error ErrNoNativeIdentity =
    base::Sentinel("codex app-server did not expose required native identity");

base::Error closeClient(appserver::Client& client) {
  auto [ctx, cancel] = base::Scoped(base::WithTimeout(base::Context::Background(), kCloseDeadline));
  return client.Close(ctx);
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

std::string resultStatus(const std::string& turnStatus) {
  if (turnStatus == "interrupted" || turnStatus == "cancelled" || turnStatus == "canceled")
    return "stopped";
  if (turnStatus == "completed" || turnStatus == "complete") return "idle";
  return "error";
}

// One Send or Stop handed to the run thread. The hand-over is a rendezvous: the
// run thread takes the operation only while its sender still waits for that.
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
               Clock::time_point turnStartedAt)
      : client_(std::move(client)),
        session_(base::WithCancel(parent)),
        thread_(std::move(thread)),
        options_(std::move(options)),
        initial_{turn},
        turn_(std::move(turn)),
        turnStartedAt_(turnStartedAt) {
    run_ = std::thread([this] { run(); });
  }
  ~codexSession() override {
    if (base::Error err = Close()) (void)err;  // Nobody is left to tell.
  }

  base::Error Close() override {
    closing_.Fire();  // Results nobody will read are dropped, not waited on.
    std::call_once(cancelOnce_, [this] { session_.second(); });
    base::Error err = closeClient(*client_);
    std::lock_guard lock(joinMu_);
    if (run_.joinable()) run_.join();
    return err;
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
  // The next event, or a recovery failure kEventTimeout after one poll interval.
  base::Result<appserver::Event> nextEvent();
  std::shared_ptr<codexOperation> takeOperation();
  // Each returns true when the session has ended.
  bool perform(codexOperation& op);
  bool handle(const appserver::Event& event);
  bool finishTurn(const appserver::Event& event);
  void deliver(workercore::Result result);

  const std::unique_ptr<appserver::Client> client_;
  // Ends with the context given to Open, or at Close.
  const std::pair<base::Context, base::CancelFunc> session_;
  const base::Context& ctx_ = session_.first;
  const std::string thread_;
  const appserver::TurnOptions options_;
  const workercore::NativeReceipt initial_;
  std::once_flag cancelOnce_;
  const std::shared_ptr<base::Chan<std::shared_ptr<codexOperation>>> ops_ =
      std::make_shared<base::Chan<std::shared_ptr<codexOperation>>>(1);
  const std::shared_ptr<base::Chan<workercore::Result>> results_ =
      std::make_shared<base::Chan<workercore::Result>>(1);
  base::Signal done_;     // The run thread has ended.
  base::Signal closing_;  // Close has begun.

  // The run thread's own.
  std::string turn_;
  Clock::time_point turnStartedAt_;
  std::string output_;
  bool evented_ = false;

  std::mutex joinMu_;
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
  std::shared_ptr<codexOperation> op = std::move(**item);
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
  struct raiseDone {
    base::Signal& done;
    ~raiseDone() { done.Fire(); }
  } finished{done_};
  for (;;) {
    if (std::shared_ptr<codexOperation> op = takeOperation()) {
      if (perform(*op)) return;
      continue;
    }
    base::Result<appserver::Event> event = nextEvent();
    if (!event) {
      if (ctx_.Err()) {
        deliver(ended("stopped", thread_));
        return;
      }
      if (appserver::IsRecovery(event.error(), appserver::kEventTimeout)) continue;
      deliver(failed(thread_, "codex_transport", event.error()));
      return;
    }
    if (handle(*event)) return;
  }
}

bool codexSession::perform(codexOperation& op) {
  codexOperation::reply reply;
  bool end = false;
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
  } else if (turn_.empty()) {
    deliver(ended("stopped", thread_));
    end = true;
  } else {
    // An app-server that never answers must not hold the run thread once the stop
    // has given up on it: the turn's events still have to be read.
    auto [interruptCtx, cancelInterrupt] = base::WithCancel(ctx_);
    base::AfterDoneRegistration senderGone = base::AfterDone(op.ctx, cancelInterrupt);
    auto interrupted = client_->InterruptTurn(interruptCtx, thread_, turn_);
    senderGone.Stop();
    cancelInterrupt();
    // A sender that gave up hears its own reason, not the interrupt's.
    if (!interrupted) reply.err = op.ctx.Err() ? op.ctx.Err() : interrupted.error();
  }
  (void)op.done.TrySend(std::move(reply));  // Capacity 1, one reply: never fails.
  return end;
}

bool codexSession::handle(const appserver::Event& event) {
  if (!event.ThreadID.empty() && event.ThreadID != thread_) return false;
  if (event.Kind == appserver::EventKind::AssistantMessage) {
    auto text = event.Item.find("text");
    if (text != event.Item.end() && text->is_string() &&
        !text->get_ref<const std::string&>().empty()) {
      output_ += text->get_ref<const std::string&>();
      workercore::Result message;
      message.Event = codexAssistantEvent(text->get<std::string>(), Clock::now());
      deliver(std::move(message));
      evented_ = true;
    }
  }
  if (std::optional<workercore::SessionEvent> tool = codexSessionEvent(event, Clock::now())) {
    workercore::Result result;
    result.Event = std::move(tool);
    deliver(std::move(result));
  }
  if (event.Kind != appserver::EventKind::TurnCompleted) return false;
  return finishTurn(event);
}

bool codexSession::finishTurn(const appserver::Event& event) {
  auto completion = appserver::TurnCompletedFromEvent(event, thread_, turn_);
  if (!completion) {
    deliver(failed(thread_, "codex_terminal", completion.error()));
    return true;
  }
  workercore::Result result = ended(resultStatus(completion->Status), thread_);
  result.Output = output_;
  result.OutputEvented = evented_;
  result.AgentTurnDurationMS = elapsedMilliseconds(turnStartedAt_, Clock::now());
  result.ContextRevision = thread_ + ":" + turn_;
  if (result.Status == "error") {
    codexFailure failure = codexTurnFailure(completion->Turn);
    result.ErrorType = failure.ErrorType;
    result.ErrorMessage = failure.ErrorMessage;
  }
  bool idle = result.Status == "idle";
  deliver(std::move(result));
  if (!idle) return true;
  turn_.clear();
  turnStartedAt_ = {};
  output_.clear();
  evented_ = false;
  return false;
}

void codexSession::deliver(workercore::Result result) {
  // Waits while the runtime has not taken the previous result, which throttles
  // event polling; once closing, nobody will.
  base::SendCase sent(*results_, std::move(result));
  base::SignalCase closing(closing_);
  if (auto which = base::Select(sent, closing); !which) (void)which;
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
  TRY(client->Connect(ctx));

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

  auto fail = [&client](base::Error err) {
    // The opening failure is the one to report.
    if (base::Error closeErr = closeClient(*client)) (void)closeErr;
    return base::Fail(std::move(err));
  };
  auto opened = turn.ResumeID.empty() ? client->StartThread(ctx, thread)
                                      : client->ResumeThread(ctx, turn.ResumeID, thread);
  if (!opened) return fail(opened.error());
  Clock::time_point startedAt;
  if (!turn.Prewarm) {
    startedAt = Clock::now();
    if (auto started = client->StartTurn(ctx, turn.Prompt, turnOptions); !started)
      return fail(started.error());
  }
  appserver::ClientState state = client->State();
  if (state.ThreadID.empty() || (!turn.Prewarm && state.ActiveTurnID.empty()))
    return fail(ErrNoNativeIdentity);
  return std::make_shared<codexSession>(std::move(client), ctx, state.ThreadID, state.ActiveTurnID,
                                        std::move(turnOptions), startedAt);
}

}  // namespace nativeagent
