#include "velmorrow/claude/stream/client.h"

#include <algorithm>
#include <filesystem>
#include <system_error>

#include "base/concurrency/select.h"
#include "base/processes/signals.h"
#include "base/sprintf.h"
#include "base/system/context_write.h"
#include "velmorrow/claude/stream/command.h"
#include "velmorrow/claude/stream/errors.h"
#include "velmorrow/internal/nativeproc/input_pipe.h"
#include "velmorrow/internal/nativeproc/process.h"

namespace velmorrow::claude::stream {
namespace {

namespace nativeproc = internal::nativeproc;

constexpr auto kDefaultStopGrace = std::chrono::seconds(2);
constexpr int kDefaultEventBuffer = 128;
constexpr int kMaxEventBuffer = 1024;
// The output read ahead of the read loop: a few pipe reads (32 KiB each), so that an
// agent that writes faster than the loop parses waits on its own pipe, and what it says
// next (a stopped turn's result) is read within moments rather than behind megabytes.
constexpr int kOutputBuffer = 8;

Options withDefaults(Options options) {
  if (options.Directory.empty()) {
    std::error_code ignored;  // Left empty, the child simply starts in ours.
    options.Directory = std::filesystem::current_path(ignored).string();
  }
  if (options.StopGrace <= options.StopGrace.zero()) options.StopGrace = kDefaultStopGrace;
  if (options.EventBuffer <= 0) options.EventBuffer = kDefaultEventBuffer;
  options.EventBuffer = std::min(options.EventBuffer, kMaxEventBuffer);
  return options;
}

base::Error misuse(std::string_view what) {
  return base::Errorf("%w: %s", ErrInvalidOptions, what);
}

// The prompt's answer, if the read loop gave it one and it is a turn the agent
// completed: neither a failure nor a turn an interrupt cut short.
std::optional<Receipt> completedTurn(Pending& pending) {
  base::Result<std::optional<Pending::Answer>> given = pending.Answers().TryRecv();
  if (!given || !*given) return std::nullopt;
  Pending::Answer& answer = **given;
  if (!answer || answer->StopReason == "interrupted") return std::nullopt;
  return std::move(*answer);
}

}  // namespace

base::Result<std::unique_ptr<Client>> Client::New(Options options) {
  std::vector<std::string> command = TRY(buildCommand(options));
  return std::unique_ptr<Client>(new Client(withDefaults(std::move(options)), std::move(command)));
}

Client::Client(Options options, std::vector<std::string> command)
    : options_(std::move(options)),
      command_(std::move(command)),
      sessionID_(options_.ResumeSessionID),
      events_(base::MakeChan<Event>(static_cast<size_t>(options_.EventBuffer))) {}

Client::~Client() {
  if (Close()) {
    // The agent would not stop; its output may never end, so stop reading it. The
    // process's own destructor then kills the leader, still our unreaped child.
    readLoop_.Abandon();
  }
  readLoop_.Join();
}

base::Error Client::Start(const base::Context& ctx) {
  TRY(ctx.Err());
  {
    std::lock_guard lock(mu_);
    if (started_ || closed_) return misuse("already started or closed");
    started_ = true;
  }
  // A write to an agent that exited must fail, not kill the worker.
  base::IgnoreSIGPIPE();
  base::Pipe input = TRY(nativeproc::MakeInputPipe());
  nativeproc::StartRequest request;
  request.Argv = command_;
  request.Directory = options_.Directory;
  if (options_.Environment) request.Environment = *options_.Environment;
  request.OutputBuffer = kOutputBuffer;
  std::unique_ptr<nativeproc::OwnedProcess> process =
      TRY(nativeproc::StartWithInput(std::move(request), std::move(input.Read)));
  {
    std::lock_guard lock(mu_);
    process_ = std::move(process);
    stdin_ = std::move(input.Write);
  }
  readLoop_.Start([this] { readLoop(); });
  return nullptr;
}

base::Result<std::shared_ptr<Pending>> Client::BeginPrompt(const base::Context& ctx,
                                                           std::string_view prompt) {
  TRY(ctx.Err());
  std::lock_guard writeLock(writeMu_);
  TRY(ctx.Err());
  std::shared_ptr<Pending> pending;
  std::shared_ptr<base::Signal> written;
  std::string frame;
  int fd = -1;
  {
    std::lock_guard lock(mu_);
    if (!started_ || !process_) return base::Fail(ErrNotStarted);
    if (prompts_.Failure()) return base::Fail(prompts_.Failure());
    if (!stdin_) return base::Fail(ErrNotStarted);  // Closed.
    pending = std::shared_ptr<Pending>(new Pending(this, prompts_.NextID(), std::string(prompt)));
    prompts_.Add(pending);
    frame = inputFrame(sessionID_, prompt);
    fd = stdin_.Get();
    frameWritten_ = std::make_shared<base::Signal>();
    written = frameWritten_;
  }
  base::Error err = writeFrame(ctx, fd, frame);
  written->Fire();
  if (err) {
    // Part of a frame may have gone out: the stream is corrupt from here on.
    base::Error failure = base::Errorf("claude stream: stdin: %w", err);
    fail(failure);
    return base::Fail(failure);
  }
  return pending;
}

base::Error Client::writeFrame(const base::Context& ctx, int fd, std::string_view frame) {
  // Close ends a write that waits for room, so it can take writeMu_ and close fd.
  internal::prompts::Bound write = closing_.Bind(ctx);
  return base::WriteAllWithContext(write.Context(), fd, frame);
}

base::Result<Receipt> Client::Await(const base::Context& ctx,
                                    const std::shared_ptr<Pending>& pending) {
  if (!pending || !pending->BelongsTo(this) || !pending->Claim()) {
    return base::Fail(misuse("pending prompt is nil, foreign, or already awaited"));
  }
  // A prompt answered just before the loop finished, or before ctx ended, keeps
  // its answer.
  Pending::Waited waited = pending->Wait(ctx, done_);
  if (waited.answer) return std::move(*waited.answer);
  if (done_.Fired()) {
    std::lock_guard lock(mu_);
    return base::Fail(prompts_.Failure() ? prompts_.Failure() : ErrNotStarted);
  }
  nativeproc::OwnedProcess* process = nullptr;
  {
    std::lock_guard lock(mu_);
    process = process_.get();
    // Recorded first, so that it, not the exit the stop causes, is the one kept.
    prompts_.Record(ctx.Err());
  }
  // The prompt can no longer be waited for, and the agent would go on with it: it is
  // stopped. What it wrote before the stop is still read to its end, so a turn it had
  // completed keeps its result (at a shutdown, say, a turn that ended just before
  // it). A turn the stop cut short (the agent answers an interrupt with an aborted
  // result) fails with ctx's failure, the stop's cause. A failed stop is left to Close.
  if (process && !process->Stop(options_.StopGrace)) done_.Wait();
  if (std::optional<Receipt> completed = completedTurn(*pending)) return std::move(*completed);
  fail(ctx.Err());
  return base::Fail(ctx.Err());
}

base::Error Client::Cancel() {
  std::shared_ptr<base::Signal> written;
  {
    std::lock_guard lock(mu_);
    written = frameWritten_;
  }
  if (written && !written->WaitUntil(std::chrono::steady_clock::now() + options_.StopGrace)) {
    fail(ErrInputBlocked);
    return ErrInputBlocked;
  }
  std::lock_guard cancelLock(cancelMu_);
  nativeproc::OwnedProcess* process = nullptr;
  bool failed = false;
  bool answered = false;
  {
    std::lock_guard lock(mu_);
    process = process_.get();
    failed = static_cast<bool>(prompts_.Failure());
    answered = prompts_.Waiting().empty();
  }
  if (!process) return ErrNotStarted;
  if (failed || interruptRequested_) return nullptr;
  if (answered) return internal::prompts::ErrNoPromptRunning;
  interruptRequested_ = true;
  base::Error err = process->Interrupt();
  if (!err || process->Done().Fired()) return nullptr;
  interruptRequested_ = false;
  return err;
}

base::Error Client::Close() {
  closing_.Begin();
  nativeproc::OwnedProcess* process = nullptr;
  base::UniqueFd input;
  {
    std::lock_guard writeLock(writeMu_);
    std::lock_guard lock(mu_);
    closed_ = true;
    process = process_.get();
    input = std::move(stdin_);
  }
  input.Reset();  // The agent sees the end of its input.
  if (!process) {
    finish();
    return nullptr;
  }
  if (base::Error err =
          process->CloseWithOptions(options_.StopGrace, std::chrono::nanoseconds(0))) {
    // The agent may run on, but nothing more will be waited for from it.
    fail(err);
    return err;
  }
  done_.Wait();
  readLoop_.Join();
  return nullptr;
}

base::Error Client::Failure() const {
  if (!done_.Fired()) return nullptr;
  std::lock_guard lock(mu_);
  return prompts_.Failure();
}

std::string Client::SessionID() const {
  std::lock_guard lock(mu_);
  return sessionID_;
}

std::string Client::StderrTail() const {
  std::lock_guard lock(mu_);
  return stderr_;
}

}  // namespace velmorrow::claude::stream
