#include "workercontrol/server.h"

#include <poll.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <memory>
#include <utility>

#include <nlohmann/json.hpp>

#include "base/concurrency/select.h"
#include "base/system/log.h"
#include "base/system/os_error.h"
#include "base/text/strings.h"
#include "workercontrol/connection.h"
#include "workercontrol/message.h"
#include "workercontrol/response.h"

namespace workercontrol {
namespace {

constexpr std::size_t kMinNonceBytes = 16;
constexpr std::size_t kReplayCapacity = 1024;
// All reading and writing on one connection ends this long after it was accepted.
constexpr auto kConnectionDeadline = std::chrono::seconds(5);
// An update interruption must answer while the Manager still waits for it, whatever
// deadline the request names.
constexpr auto kInterruptLimit = std::chrono::seconds(5);

// Why Serve stopped: the context's failure once it has ended, else `otherwise`.
base::Error stopReason(const base::Context& ctx, base::Error otherwise) {
  if (base::Error err = ctx.Err()) return err;
  return otherwise;
}

// The request's deadline, as far ahead of `now` as it names, on the steady clock that
// contexts use.
std::chrono::steady_clock::time_point operationDeadline(const message& request,
                                                        base::Clock::SystemTime now) {
  auto steadyNow = std::chrono::steady_clock::now();
  auto left = std::chrono::milliseconds(request.DeadlineUnixMS) - now.time_since_epoch();
  auto deadline = steadyNow + std::chrono::duration_cast<std::chrono::steady_clock::duration>(left);
  if (request.Operation == "interrupt_for_update")
    deadline = std::min(deadline, steadyNow + kInterruptLimit);
  return deadline;
}

}  // namespace

const base::Error ErrConfigurationIncomplete =
    base::Sentinel("worker control configuration is incomplete");
const base::Error ErrServerClosed = base::Sentinel("worker control channel is closed");

Server::Server(std::string path, std::string nonce, Handler handler, const base::Clock& clock)
    : path_(std::move(path)),
      nonce_(secret::NewValue(nonce)),
      nonceLength_(nonce.size()),
      handler_(std::move(handler)),
      clock_(clock),
      seen_(kReplayCapacity) {}

base::Error Server::Start() {
  if (closed_.Fired()) return ErrServerClosed;
  if (base::TrimSpace(path_).empty()) return nullptr;
  if (nonceLength_ < kMinNonceBytes || !handler_) return ErrConfigurationIncomplete;
  wakePipe closing = TRY(wakePipe::Make());
  unixListener listener = TRY(unixListener::Listen(path_));
  closing_.emplace(std::move(closing));
  listener_.emplace(std::move(listener));
  return nullptr;
}

base::Error Server::Serve(const base::Context& ctx) {
  {
    std::lock_guard lock(mu_);
    if (closed_.Fired()) return ErrServerClosed;
    serving_ = true;
  }
  base::Error result = listener_ ? acceptConnections(ctx) : waitForEnd(ctx);
  {
    std::lock_guard lock(mu_);
    serving_ = false;
  }
  serveEnded_.notify_all();
  return result;
}

base::Error Server::waitForEnd(const base::Context& ctx) {
  TRY(base::Select(base::DoneCase(ctx), base::SignalCase(closed_)));
  return stopReason(ctx, ErrServerClosed);
}

base::Error Server::acceptConnections(const base::Context& ctx) {
  // Shared with the context's callback, which may still run after Serve returns.
  auto contextEnded = std::make_shared<wakePipe>(TRY(wakePipe::Make()));
  base::AfterDoneRegistration onDone =
      base::AfterDone(ctx, [contextEnded] { contextEnded->Raise(); });
  base::Error result;
  while (!result) {
    pollfd fds[3] = {
        {listener_->fd(), POLLIN, 0}, {contextEnded->fd(), POLLIN, 0}, {closing_->fd(), POLLIN, 0}};
    if (::poll(fds, 3, -1) < 0) {
      if (errno != EINTR) result = stopReason(ctx, base::ErrnoError("poll", errno));
      continue;
    }
    if (fds[1].revents != 0 || fds[2].revents != 0) {
      result = stopReason(ctx, ErrServerClosed);
      continue;
    }
    if (fds[0].revents == 0) continue;
    auto accepted = listener_->Accept();
    if (!accepted) {
      result = stopReason(ctx, accepted.error());
      continue;
    }
    if (!*accepted) continue;
    int socket = (*accepted)->Release();
    if (base::Error err = connections_.Start([this, socket] { handle(base::UniqueFd(socket)); })) {
      // Only this connection is lost: its peer sees the socket close unanswered.
      base::UniqueFd dropped(socket);
      base::Logf("quorbel-worker: control connection dropped: %v", err);
    }
  }
  onDone.Stop();
  return result;
}

void Server::Close() {
  if (!closed_.Fire()) return;
  if (closing_) closing_->Raise();
  {
    std::unique_lock lock(mu_);
    serveEnded_.wait(lock, [this] { return !serving_; });
  }
  if (listener_) listener_->Close();
  connections_.JoinAll();
}

void Server::handle(base::UniqueFd socket) {
  connection peer(std::move(socket), std::chrono::steady_clock::now() + kConnectionDeadline,
                  closing_->fd());
  base::Result<std::string> line = peer.readLine();
  if (!line && base::Is(line.error(), errServerClosing)) return;
  peer.writeLine(line ? respond(*line) : rejectionResponse(kInvalidMessage));
}

std::string Server::respond(std::string_view line) {
  base::Result<message> request = decodeMessage(line);
  if (!request || !meetsFieldRules(*request, clock_.Now()))
    return rejectionResponse(kInvalidMessage);
  if (!knownOperation(request->Operation)) return rejectionResponse(kUnknownOperation);
  // Compared in constant time, lengths first, so the answer's timing tells nothing
  // about how much of a guess was right.
  if (!(secret::NewValue(request->Nonce) == nonce_)) return rejectionResponse(kNonceMismatch);

  std::string requestFingerprint = fingerprint(*request);
  {
    std::lock_guard lock(mu_);
    if (std::optional<cachedResponse> cached = seen_.find(request->RequestID)) {
      if (cached->fingerprint != requestFingerprint) return rejectionResponse(kRequestIDReused);
      return cached->response;
    }
  }
  std::string response = runOperation(*request);
  std::lock_guard lock(mu_);
  seen_.store(request->RequestID, {requestFingerprint, response});
  return response;
}

std::string Server::runOperation(const message& request) {
  // Derived from the background context: ending the run must not cut an operation
  // short, only the request's own deadline does.
  auto [ctx, cancel] = base::Scoped(
      base::WithDeadline(base::Context::Background(), operationDeadline(request, clock_.Now())));
  base::Result<nlohmann::json> reply =
      handler_(ctx, request.Operation, request.TransitionID, request.ExpectedRuntimeID);
  if (!reply) return rejectionResponse(kOperationFailed);
  return successResponse(*reply);
}

}  // namespace workercontrol
