#include "velmorrow/codex/appserver/client.h"

#include <utility>

#include "base/concurrency/chan.h"
#include "base/concurrency/select.h"
#include "base/concurrency/signal.h"
#include "base/json/reader.h"
#include "base/processes/signals.h"
#include "base/system/context_write.h"
#include "base/system/fd.h"
#include "base/text/strings.h"
#include "velmorrow/codex/appserver/errors.h"
#include "velmorrow/codex/appserver/protocol.h"
#include "velmorrow/internal/nativeproc/input_pipe.h"
#include "velmorrow/internal/nativeproc/process.h"

namespace velmorrow::codex::appserver {
namespace {

namespace nativeproc = velmorrow::internal::nativeproc;

// The output read ahead of the event list: a few pipe reads (32 KiB each), so that an
// agent that writes faster than the session takes its events waits on its own pipe
// rather than the worker holding megabytes of its output that no journal has seen.
constexpr int kOutputChunks = 8;
constexpr auto kDefaultStopGrace = std::chrono::seconds(1);

Options withDefaults(Options options) {
  if (options.ClientName.empty()) options.ClientName = "velmorrow";
  if (options.ClientVersion.empty()) options.ClientVersion = "0.1.0";
  if (options.StopGrace <= std::chrono::nanoseconds::zero()) options.StopGrace = kDefaultStopGrace;
  return options;
}

base::Error connectionFailed(std::string_view detail) {
  return base::WithDetail(ErrConnectionFailed, detail);
}

}  // namespace

std::unique_ptr<Client> New(Options options) {
  return std::make_unique<Client>(std::move(options));
}

Client::Client(Options options)
    : options_(withDefaults(std::move(options))),
      maxLineBytes_(options_.MaxLineBytes > 0 ? options_.MaxLineBytes : kDefaultMaxLineBytes),
      stderrTailBytes_(options_.StderrTailBytes > 0 ? options_.StderrTailBytes
                                                    : kDefaultStderrTailBytes),
      receiptTimeout_(options_.ReceiptTimeout > std::chrono::nanoseconds::zero()
                          ? options_.ReceiptTimeout
                          : std::chrono::nanoseconds(kDefaultReceiptTimeout)),
      maxQueuedEvents_(options_.MaxQueuedEvents > 0 ? options_.MaxQueuedEvents
                                                    : kDefaultMaxQueuedEvents),
      maxQueuedEventBytes_(options_.MaxQueuedEventBytes > 0 ? options_.MaxQueuedEventBytes
                                                            : kDefaultMaxQueuedEventBytes),
      lifetime_(base::WithCancel(base::Context::Background())),
      notify_(std::make_shared<base::Signal>()),
      outputPaused_(std::make_shared<base::Signal>()) {}

Client::~Client() {
  // The close waits for the process group to be stopped, so no agent outlives its
  // client. Should it fail, the process's own destructor kills the leader.
  if (base::Error err = Close(base::Context::Background())) (void)err;
  lifetime_.second();
  threads_.JoinAll();
}

base::Result<nlohmann::json> Client::Connect(const base::Context& ctx) {
  auto connectDone = std::make_shared<base::Signal>();
  std::uint64_t generation = 0;
  {
    std::lock_guard lock(mu_);
    if (phase_ != connectionPhase::Idle || process_)
      return base::Fail(connectionFailed("connection is already active"));
    generation = ++generation_;
    phase_ = connectionPhase::Connecting;
    connectDone_ = connectDone;
    failure_ = nullptr;
    draining_ = 0;
    pending_.clear();
    server_.clear();
    events_.clear();
    streams_.clear();
    queuedBytes_ = 0;
    outputPaused_ = std::make_shared<base::Signal>();
    fenced_.clear();
    threadID_.clear();
    activeTurnID_.clear();
    threadStatus_.clear();
    stderr_.clear();
    writes_ = base::WithCancel(lifetime_.first);
    signalLocked();
  }
  // However Connect returns, a Close waiting for this attempt may go on.
  struct attemptFinished {
    Client* client;
    std::shared_ptr<base::Signal> done;
    ~attemptFinished() {
      {
        std::lock_guard lock(client->mu_);
        if (client->connectDone_ == done) client->connectDone_.reset();
      }
      done->Fire();
    }
  } finished{this, connectDone};

  base::IgnoreSIGPIPE();  // An app-server that died must fail our write, not kill us.
  auto pipe = nativeproc::MakeInputPipe();
  if (!pipe) {
    abortConnect(generation);
    return base::Fail(connectionFailed("create stdin pipe: " + pipe.error().message()));
  }
  nativeproc::StartRequest start;
  start.Argv = options_.Command;
  start.Directory = options_.Directory;
  start.Environment = options_.Environment;
  start.Stdin = pipe->Read.Get();
  start.OutputBuffer = kOutputChunks;
  auto started = nativeproc::Start(start, options_.Supervision);
  pipe->Read.Reset();
  if (!started) {
    abortConnect(generation);
    return base::Fail(connectionFailed("start: " + started.error().message()));
  }
  std::shared_ptr<nativeproc::OwnedProcess> process = std::move(*started);
  {
    std::unique_lock lock(mu_);
    if (generation_ != generation || phase_ != connectionPhase::Connecting) {
      lock.unlock();
      pipe->Write.Reset();
      // A Close came in before the process was ours to hand over; it waits for this
      // attempt, so the process is stopped here. Stop failures are the close's to
      // report, and it reports the final close only.
      if (base::Error err =
              process->StopWithIdentity(process->LeaderIdentity(), options_.StopGrace, {}))
        (void)err;
      if (base::Error err = process->Close()) (void)err;
      return base::Fail(connectionFailed("connection attempt was cancelled"));
    }
    process_ = process;
    stdin_ = std::make_shared<base::UniqueFd>(std::move(pipe->Write));
  }
  if (base::Error err =
          threads_.Start([this, process, generation] { readLoop(process, generation); })) {
    if (base::Error closeErr = Close(base::Context::Background())) (void)closeErr;
    return base::Fail(connectionFailed("start read loop: " + err.message()));
  }

  nlohmann::json params = {
      {"clientInfo", {{"name", options_.ClientName}, {"version", options_.ClientVersion}}},
      {"capabilities", {{"experimentalApi", true}}},
  };
  auto result = request(ctx, "initialize", params);
  if (!result) {
    // The handshake's own failure is the one to report.
    if (base::Error err = Close(base::Context::Background())) (void)err;
    return result;
  }
  if (base::Error err = writeGeneration(
          ctx, encodeNotification("initialized", nlohmann::json::object()), generation)) {
    if (base::Error closeErr = Close(base::Context::Background())) (void)closeErr;
    return base::Fail(err);
  }
  std::lock_guard lock(mu_);
  if (generation_ != generation || phase_ != connectionPhase::Connecting)
    return base::Fail(connectionFailed("connection attempt was cancelled"));
  phase_ = connectionPhase::Connected;
  return result;
}

void Client::abortConnect(std::uint64_t generation) {
  std::lock_guard lock(mu_);
  if (generation_ != generation || phase_ != connectionPhase::Connecting) return;
  phase_ = connectionPhase::Idle;
  signalLocked();
}

ClientState Client::State() const {
  std::lock_guard lock(mu_);
  return {threadID_, activeTurnID_, threadStatus_, model_};
}

std::string Client::StderrTail() const {
  std::lock_guard lock(mu_);
  return stderr_;
}

base::Result<nlohmann::json> Client::request(const base::Context& ctx, std::string_view method,
                                             const nlohmann::json& params) {
  auto entry = std::make_shared<pendingRequest>();
  entry->answer = std::make_shared<base::Chan<response>>(1);
  std::int64_t id = 0;
  std::uint64_t generation = 0;
  std::string key;
  {
    std::lock_guard lock(mu_);
    if (failure_) return base::Fail(failure_);
    if (!process_) return base::Fail(connectionFailed("not connected"));
    id = ++nextID_;
    generation = generation_;
    key = std::to_string(id);
    pending_[key] = entry;
    // The list takes more while an answer is awaited: a read loop it held back goes
    // on, and this request waits on a fresh signal rather than the one already given.
    if (outputPaused_->Fired() && !eventListFullLocked()) {
      outputPaused_ = std::make_shared<base::Signal>();
      signalLocked();
    }
  }
  if (base::Error err = writeGeneration(ctx, encodeRequest(id, method, params), generation)) {
    std::lock_guard lock(mu_);
    auto it = pending_.find(key);
    if (it != pending_.end() && it->second == entry) pending_.erase(it);
    // The caller stopped waiting before the request went out: it ends as a request
    // whose answer the caller stopped waiting for.
    if (err == ctx.Err()) {
      return base::Fail(Recovery(kResponseTimeoutOutcomeUnknown,
                                 std::string(method) + ": " + ctx.Err().message()));
    }
    return base::Fail(err);
  }
  std::shared_ptr<base::Signal> paused;
  {
    std::lock_guard lock(mu_);
    paused = outputPaused_;
  }
  std::optional<response> answer;
  base::RecvCase<response> received(*entry->answer, &answer);
  base::DoneCase ended(ctx);
  // Whoever waits here is usually the one who takes the events, so an answer behind
  // a full event list would never come.
  base::SignalCase behind(paused.get());
  if (std::size_t which = TRY(base::Select(received, ended, behind)); which != 0) {
    std::lock_guard lock(mu_);
    auto it = pending_.find(key);
    if (it != pending_.end() && it->second == entry) {
      entry->abandoned = true;  // Its late answer is dropped; the entry stays.
      if (which == 2)
        return base::Fail(Recovery(kResponseBehindQueuedEvents,
                                   std::string(method) + ": the output waits for queued events"));
      return base::Fail(Recovery(kResponseTimeoutOutcomeUnknown,
                                 std::string(method) + ": " + ctx.Err().message()));
    }
    // Answered meanwhile: the answer was queued before the entry left the table.
    answer = TRY(entry->answer->TryRecv());
  }
  if (!answer) return base::Fail(connectionFailed("connection is closed"));
  if (answer->err) return base::Fail(answer->err);
  return std::move(answer->result);
}

base::Error Client::writeGeneration(const base::Context& ctx, const std::string& line,
                                    std::uint64_t generation) {
  std::lock_guard writing(writeMu_);
  std::shared_ptr<base::UniqueFd> input;
  base::Context closing = base::Context::Background();
  {
    std::lock_guard lock(mu_);
    if (generation_ != generation)
      return Recovery(kConnectionReplaced, "write belongs to an earlier connection");
    if (failure_) return failure_;
    input = stdin_;
    closing = writes_.first;
  }
  if (!input) return connectionFailed("connection is closed");
  auto [writeCtx, cancelWrite] = base::WithCancel(ctx);
  base::AfterDoneRegistration onClose = base::AfterDone(closing, cancelWrite);
  std::size_t sent = 0;
  base::Error written = base::WriteAllWithContext(writeCtx, input->Get(), line, &sent);
  onClose.Stop();
  cancelWrite();
  if (!written) return nullptr;
  // A write given up before its first byte leaves the connection as it was.
  if (sent == 0 && ctx.Err()) return ctx.Err();
  base::Error failed = connectionFailed("write: " + written.message());
  failGeneration(generation, failed);
  return failed;
}

void Client::failGeneration(std::uint64_t generation, const base::Error& err) {
  std::lock_guard lock(mu_);
  if (generation_ != generation) return;
  if (!failure_) failure_ = err;
  answerPendingLocked();
  signalLocked();
}

void Client::answerPendingLocked() {
  for (auto& [key, entry] : pending_) {
    // Capacity 1 and at most one answer per entry: this never waits or fails.
    if (!entry->abandoned) (void)entry->answer->TrySend(response{nullptr, failure_});
  }
  pending_.clear();
}

void Client::signalLocked() {
  std::shared_ptr<base::Signal> fired = std::move(notify_);
  notify_ = std::make_shared<base::Signal>();
  fired->Fire();
}

base::Error Client::RespondServerRequest(const ServerRequest& request,
                                         const ServerResponse& answer) {
  auto id = base::json::Parse(request.ID);
  if (!id) return base::WithDetail(ErrProtocolViolation, "invalid server request id");
  std::string key = TRY(requestKey(*id, base::TrimSpace(request.ID)));
  // Encoded before the request is taken, so an answer that cannot be sent leaves
  // it recorded.
  std::string line = TRY(encodeServerAnswer(key, answer));
  {
    std::lock_guard lock(mu_);
    if (request.generation != generation_)
      return Recovery(kServerRequestConnectionMismatch, "request belongs to a replaced connection");
    if (server_.erase(key) == 0)
      return Recovery(kServerRequestIDMismatch, "request is unknown or already answered");
  }
  return writeGeneration(lifetime_.first, line, request.generation);
}

base::Error Client::Close(const base::Context& ctx) {
  std::shared_ptr<nativeproc::OwnedProcess> process;
  std::shared_ptr<base::Signal> connectDone;
  connectionPhase noted = connectionPhase::Idle;
  std::uint64_t generation = 0;
  {
    std::lock_guard lock(mu_);
    if (phase_ == connectionPhase::Idle && !process_) return nullptr;
    if (phase_ != connectionPhase::Closing) {
      process = process_;
      connectDone = connectDone_;
      noted = phase_;
      // Its read loop goes on to the end of the output, and its events still count.
      draining_ = process_ ? generation_ : 0;
      generation = ++generation_;
      phase_ = connectionPhase::Closing;
      closeDone_ = std::make_shared<base::Signal>();
      closeErr_ = nullptr;
      if (!failure_) failure_ = connectionFailed("connection is closing");
      answerPendingLocked();
      server_.clear();
      writes_.second();
      // The app-server sees the end of its input once no write holds the pipe.
      stdin_.reset();
      signalLocked();
    }
  }
  if (generation == 0) return waitClose(ctx);  // Another close is under way.
  // Without a thread for it, the close does its work itself, however long ctx allows.
  if (process) {
    auto stop = [this, process, generation] {
      // The escalation's own failures do not matter: the close below tries again,
      // and its failure is the one reported.
      if (base::Error err =
              process->StopWithIdentity(process->LeaderIdentity(), options_.StopGrace, {}))
        (void)err;
      finishClose(generation, process, process->Close());
    };
    if (threads_.Start(stop)) stop();
  } else if (noted == connectionPhase::Connecting && connectDone) {
    // Connect has not stored its process yet; it stops it itself.
    auto waitForConnect = [this, connectDone, generation] {
      connectDone->Wait();
      finishClose(generation, nullptr, nullptr);
    };
    if (threads_.Start(waitForConnect)) waitForConnect();
  } else {
    finishClose(generation, nullptr, nullptr);
  }
  return waitClose(ctx);
}

void Client::finishClose(std::uint64_t generation,
                         const std::shared_ptr<nativeproc::OwnedProcess>& process,
                         const base::Error& err) {
  std::lock_guard lock(mu_);
  if (generation_ != generation || phase_ != connectionPhase::Closing) return;
  closeErr_ = err;
  if (err) {
    phase_ = connectionPhase::CloseFailed;  // Connect refuses; a later Close stops it again.
  } else {
    phase_ = connectionPhase::Idle;
    // The caller still holds the process, so it is not destroyed under the lock.
    if (process_ == process) process_.reset();
  }
  closeDone_->Fire();
  signalLocked();
}

base::Error Client::waitClose(const base::Context& ctx) {
  std::shared_ptr<base::Signal> done;
  {
    std::lock_guard lock(mu_);
    done = closeDone_;
  }
  base::SignalCase closed(done.get());
  base::DoneCase ended(ctx);
  if (TRY(base::Select(closed, ended)) == 1) return ctx.Err();
  std::lock_guard lock(mu_);
  return closeErr_;
}

}  // namespace velmorrow::codex::appserver
