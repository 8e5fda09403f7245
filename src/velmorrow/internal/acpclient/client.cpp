#include "velmorrow/internal/acpclient/client.h"

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <system_error>

#include "base/concurrency/select.h"
#include "base/processes/signals.h"
#include "base/sprintf.h"
#include "base/system/context_write.h"
#include "base/text/time.h"
#include "velmorrow/internal/acpclient/errors.h"
#include "velmorrow/internal/acpclient/protocol.h"
#include "velmorrow/internal/nativeproc/input_pipe.h"
#include "velmorrow/internal/nativeproc/process.h"

namespace velmorrow::internal::acpclient {
namespace {

constexpr auto kDefaultControlTimeout = std::chrono::seconds(30);
constexpr auto kDefaultCancelGrace = std::chrono::seconds(2);
constexpr auto kDefaultStopGrace = std::chrono::seconds(2);
constexpr int kDefaultEventBuffer = 128;
constexpr int kMaxEventBuffer = 1024;
// The output read ahead of the read loop: a few pipe reads (32 KiB each), so that an
// agent that writes faster than the loop parses waits on its own pipe, and what it says
// next (its answer to a cancel) is read within moments rather than behind megabytes.
constexpr int kOutputBuffer = 8;

base::Error checkCommand(const std::vector<std::string>& command) {
  if (command.empty() || command.front().empty()) {
    return base::Errorf("%w: command is empty", ErrInvalidOptions);
  }
  for (const std::string& arg : command) {
    if (arg.find('\0') != std::string::npos) {
      return base::Errorf("%w: command contains NUL", ErrInvalidOptions);
    }
  }
  return nullptr;
}

void applyDefault(std::chrono::nanoseconds& value, std::chrono::nanoseconds fallback) {
  if (value <= value.zero()) value = fallback;
}

base::Result<Options> withDefaults(Options options) {
  applyDefault(options.ControlTimeout, kDefaultControlTimeout);
  applyDefault(options.CancelGrace, kDefaultCancelGrace);
  applyDefault(options.StopGrace, kDefaultStopGrace);
  if (options.EventBuffer <= 0) options.EventBuffer = kDefaultEventBuffer;
  options.EventBuffer = std::min(options.EventBuffer, kMaxEventBuffer);
  std::error_code err;
  std::filesystem::path directory = options.Directory.empty()
                                        ? std::filesystem::current_path(err)
                                        : std::filesystem::absolute(options.Directory, err);
  if (err) {
    return base::Fail(
        base::Errorf("%w: working directory: %v", ErrInvalidOptions, base::New(err.message())));
  }
  options.Directory = directory.string();
  return options;
}

}  // namespace

base::Result<Options> Client::accepted(Options options) {
  TRY(checkCommand(options.Command));
  return withDefaults(std::move(options));
}

base::Result<std::unique_ptr<Client>> Client::New(Options options) {
  // Checked before the allocation: a failing TRY inside `new` would leak it.
  Options checked = TRY(accepted(std::move(options)));
  return std::unique_ptr<Client>(new Client(std::move(checked)));
}

Client::Client(Options options)
    : options_(std::move(options)),
      events_(base::MakeChan<Event>(static_cast<std::size_t>(options_.EventBuffer))) {}

Client::~Client() {
  if (Close()) {
    // The agent would not stop; its output may never end, so stop reading it. The
    // process's own destructor then kills the leader, still our unreaped child.
    readLoop_.Abandon();
  }
  readLoop_.Join();
  helpers_.JoinAll();
}

base::Result<InitializeResult> Client::Start(const base::Context& ctx) {
  TRY(ctx.Err());
  {
    std::lock_guard lock(mu_);
    if (started_ || closed_) return base::Fail(ErrAlreadyStarted);
    started_ = true;
  }
  // A write to an agent that exited must fail, not kill the worker.
  base::IgnoreSIGPIPE();
  auto failStart = [this](const base::Error& err) {
    setReadError(err);
    closeChannels();
    return err;
  };
  base::Result<base::Pipe> input = nativeproc::MakeInputPipe();
  if (!input) return base::Fail(failStart(base::Errorf("acp: stdin pipe: %w", input.error())));
  nativeproc::StartRequest request;
  request.Argv = options_.Command;
  request.Directory = options_.Directory;
  if (options_.Environment) request.Environment = *options_.Environment;
  request.OutputBuffer = kOutputBuffer;
  base::Result<std::unique_ptr<nativeproc::OwnedProcess>> process =
      nativeproc::StartWithInput(std::move(request), std::move(input->Read));
  if (!process) return base::Fail(failStart(base::Errorf("acp: start: %w", process.error())));
  {
    std::lock_guard lock(mu_);
    if (!closed_) {
      process_ = std::move(*process);
      stdin_ = std::move(input->Write);
    }
  }
  if (*process) {
    // Closed while starting: the agent is not ours to keep.
    (void)(*process)->CloseWithOptions(options_.StopGrace, std::chrono::nanoseconds(0));
    return base::Fail(failStart(ErrConnectionClosed));
  }
  readLoop_.Start([this] { readLoop(); });

  base::Result<nlohmann::json> result = controlRequest(ctx, "initialize", initializeParams());
  if (!result) {
    (void)Close();  // The initialize failure is the one that matters.
    return base::Fail(result.error());
  }
  base::Result<InitializeResult> initialized = decodeInitializeResult(*result);
  if (!initialized || initialized->ProtocolVersion == 0) {
    (void)Close();
    return base::Fail(
        base::Errorf("%w: initialize returned no protocol version", ErrProtocolViolation));
  }
  if (initialized->ProtocolVersion != 1) {
    (void)Close();
    return base::Fail(base::Errorf("%w: %d", ErrUnsupportedProtocol, initialized->ProtocolVersion));
  }
  std::lock_guard lock(mu_);
  authMethods_ = initialized->AuthMethods;
  return std::move(*initialized);
}

base::Result<Client::begunRequest> Client::beginRequest(const base::Context& ctx,
                                                        std::string_view method,
                                                        const nlohmann::json& params) {
  begunRequest begun{0, base::MakeChan<rpcResponse>(1)};
  {
    std::lock_guard lock(mu_);
    TRY(requestRefusedLocked());
    begun.id = ++nextID_;
    requests_[begun.id] = begun.slot;
  }
  if (base::Error err = send(ctx, encodeRequest(begun.id, method, params))) {
    removeRequest(begun.id);
    return base::Fail(err);
  }
  return begun;
}

base::Error Client::requestRefusedLocked() const {
  if (!started_ || !process_) return ErrNotStarted;
  return prompts_.Failure();
}

bool Client::promptRunningLocked() const {
  const std::vector<std::shared_ptr<PendingPrompt>>& waiting = prompts_.Waiting();
  return std::any_of(waiting.begin(), waiting.end(),
                     [](const auto& prompt) { return prompt->running_; });
}

base::Error Client::send(const base::Context& ctx, const std::string& line) {
  // Close ends a wait for the turn or for room, so it can take the turn and close
  // the descriptor.
  if (ctx.Deadline()) return writeLine(closing_.Bind(ctx).Context(), line);
  auto [limited, cancelLimit] = base::Scoped(base::WithTimeout(ctx, options_.ControlTimeout));
  return writeLine(closing_.Bind(limited).Context(), line);
}

base::Error Client::writeLine(const base::Context& ctx, const std::string& line) {
  // The context's own failure stays recognisable, so a caller can tell its deadline.
  if (base::Error err = writeTurn_->Send(ctx, true)) {
    return base::Errorf("%w: stdin write: %w", ErrConnectionClosed, err);
  }
  struct releaseTurn {
    base::Chan<bool>& turn;
    ~releaseTurn() { (void)turn.TryRecv(); }
  } release{*writeTurn_};
  int fd = -1;
  {
    std::lock_guard lock(mu_);
    if (prompts_.Failure()) return prompts_.Failure();
    if (!stdin_) return ErrNotStarted;
    fd = stdin_.Get();
  }
  if (base::Error err = base::WriteAllWithContext(ctx, fd, line)) {
    base::Error failure = base::Errorf("%w: stdin write: %w", ErrConnectionClosed, err);
    // Part of the line may have gone out, and an agent that does not read its input
    // is as good as gone. Once Close has begun the connection's end is recorded as
    // it happens.
    if (!closing_.Begun()) protocolFailure(failure);
    return failure;
  }
  return nullptr;
}

base::Result<nlohmann::json> Client::controlRequest(const base::Context& ctx,
                                                    std::string_view method,
                                                    const nlohmann::json& params) {
  auto [limited, cancelLimit] = ctx.Deadline()
                                    ? std::pair<base::Context, base::CancelFunc>(ctx, [] {})
                                    : base::WithTimeout(ctx, options_.ControlTimeout);
  base::Result<begunRequest> begun = beginRequest(limited, method, params);
  if (!begun) {
    cancelLimit();
    return base::Fail(begun.error());
  }
  std::optional<rpcResponse> response;
  base::RecvCase<rpcResponse> answered(begun->slot, &response);
  base::SignalCase ended(done_);
  base::DoneCase expired(limited);
  base::Result<std::size_t> fired = base::Select(answered, ended, expired);
  cancelLimit();
  removeRequest(begun->id);
  if (fired && *fired == 0 && response) return responseResult(method, std::move(*response));
  // An answer delivered just as the connection ended or the wait expired wins.
  if (auto late = begun->slot->TryRecv(); late && *late) {
    return responseResult(method, std::move(**late));
  }
  if (done_.Fired()) return base::Fail(connectionError());
  return base::Fail(base::Errorf("acp: %s: %w", method, limited.Err()));
}

void Client::removeRequest(std::int64_t id) {
  std::lock_guard lock(mu_);
  requests_.erase(id);
}

std::int64_t Client::nowMS() { return base::UnixMilli(std::chrono::system_clock::now()); }

base::Error Client::Failure() const {
  if (!done_.Fired()) return nullptr;
  return connectionError();
}

base::Error Client::connectionError() const {
  std::lock_guard lock(mu_);
  return prompts_.Failure() ? prompts_.Failure() : ErrConnectionClosed;
}

void Client::setReadError(const base::Error& err) {
  if (!err) return;
  std::vector<responseSlot> waiting;
  base::Error failure;
  {
    std::lock_guard lock(mu_);
    prompts_.Fail(err);
    failure = prompts_.Failure();
    for (const auto& [id, slot] : requests_) waiting.push_back(slot);
  }
  // A slot that holds an answer already keeps it.
  for (const responseSlot& slot : waiting) (void)slot->TrySend(rpcResponse{{}, {}, failure});
}

void Client::closeChannels() {
  std::call_once(fatal_, [this] {
    events_->Close();
    done_.Fire();
  });
}

base::Error Client::Close() {
  closing_.Begin();
  nativeproc::OwnedProcess* process = nullptr;
  base::UniqueFd input;
  {
    // Writers give up once closing has begun, so the turn comes soon.
    (void)writeTurn_->Send(base::Context::Background(), true);
    std::lock_guard lock(mu_);
    closed_ = true;
    sessionReady_ = false;
    process = process_.get();
    input = std::move(stdin_);
    (void)writeTurn_->TryRecv();
  }
  input.Reset();  // The agent sees the end of its input.
  if (!process) {
    closeChannels();
    return nullptr;
  }
  if (base::Error err =
          process->CloseWithOptions(options_.StopGrace, std::chrono::nanoseconds(0))) {
    // The tree may run on; its output, and so the read loop, may never end. Give it
    // the grace once more, then report the stop's failure rather than hang.
    (void)done_.WaitUntil(std::chrono::steady_clock::now() + options_.StopGrace);
    return base::Errorf("acp: close: %w", err);
  }
  // The process is reaped and its output queue closed, so the read loop ends soon.
  done_.Wait();
  readLoop_.Join();
  return nullptr;
}

std::string Client::SessionID() const {
  std::lock_guard lock(mu_);
  return sessionID_;
}

}  // namespace velmorrow::internal::acpclient
