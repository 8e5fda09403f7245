#include "workerapp/sessions/active_session.h"

#include <utility>

#include "base/concurrency/select.h"
#include "base/system/log.h"

namespace workerapp {

activeSession::activeSession(std::shared_ptr<workercore::Session> agentSession,
                             std::string agentTool, std::string worker, std::uint64_t generation,
                             bool startsBusy)
    : session(std::move(agentSession)),
      tool(std::move(agentTool)),
      workerID(std::move(worker)),
      authGeneration(generation),
      control(base::MakeChan<sessionControl>(kControlCapacity)),
      stops(base::MakeUnboundedChan<workercore::Command>()),
      controlSpace(base::MakeChan<bool>(1)),
      updateInterrupt(base::MakeChan<sessionUpdateInterrupt>(1)),
      busy(startsBusy) {}

enqueueAnswer activeSession::enqueueControl(const base::Context& ctx, const sessionControl& item,
                                            std::chrono::nanoseconds roomWait,
                                            const std::function<bool()>& accept) {
  const auto deadline = std::chrono::steady_clock::now() +
                        std::chrono::duration_cast<std::chrono::steady_clock::duration>(roomWait);
  // The bound runs out only after a wait: a caller that finds the queue full always
  // waits once, however long it took to get here.
  bool waited = false;
  for (;;) {
    {
      std::lock_guard lock(controlMu_);
      if (authLost_ || (accept && !accept())) return enqueueAnswer::AuthLost;
      if (closed_) return enqueueAnswer::Closed;
      // Read before the attempt: room made after a failed attempt counts as room.
      const std::uint64_t given = roomsGiven_.load();
      if (!control->TrySend(item)) return enqueueAnswer::Queued;
      if (roomWaitRanOutAt_ == given) return enqueueAnswer::Full;
      if (waited && std::chrono::steady_clock::now() >= deadline) {
        roomWaitRanOutAt_ = given;
        return enqueueAnswer::Full;
      }
    }
    // Full: wait for room, the close, the loss or the deadline, then look again. A
    // stale room signal only costs one more look.
    waited = true;
    senderWaited.Fire();
    base::SignalCase closedCase(controlClosed);
    base::RecvCase<bool> roomCase(controlSpace);
    base::SignalCase lostCase(authLock);
    base::DoneCase doneCase(ctx);
    base::TimerCase deadlineCase(deadline);
    auto fired = base::Select(closedCase, roomCase, lostCase, doneCase, deadlineCase);
    if (!fired || *fired == 3) return enqueueAnswer::Context;
  }
}

enqueueAnswer activeSession::queueStop(const workercore::Command& stop) {
  std::lock_guard lock(controlMu_);
  if (authLost_) return enqueueAnswer::AuthLost;
  if (closed_) return enqueueAnswer::Closed;
  (void)stops->TrySend(stop);  // Unbounded and never closed: it always takes the stop.
  if (cancelOnStop_) cancelOnStop_();
  return enqueueAnswer::Queued;
}

std::pair<base::Context, base::ScopedCancel> activeSession::untilStopQueued(
    const base::Context& parent) {
  auto [child, cancel] = base::WithCancel(parent);
  std::lock_guard lock(controlMu_);
  cancelOnStop_ = cancel;
  if (stops->Len() > 0) cancel();
  return {child, base::ScopedCancel(std::move(cancel))};
}

void activeSession::giveRoom() {
  ++roomsGiven_;
  // Never waits: at most one room signal is pending, and one is enough.
  (void)controlSpace->TrySend(true);
}

std::optional<workercore::Command> activeSession::takeStop() {
  auto stop = stops->TryRecv();
  if (!stop || !stop->has_value()) return std::nullopt;
  return std::move(**stop);
}

std::optional<sessionControl> activeSession::takeControl() {
  auto item = control->TryRecv();
  if (!item || !item->has_value()) return std::nullopt;
  giveRoom();
  return std::move(**item);
}

closedControl activeSession::closeControl(bool authenticationLost) {
  closedControl closed;
  {
    std::lock_guard lock(controlMu_);
    if (authenticationLost) authLost_ = true;
    closed_ = true;
    closed.authenticationLost = authLost_;
    while (std::optional<sessionControl> item = takeControl()) {
      if (item->batch && !item->batch->commands.empty())
        closed.batches.push_back(std::move(*item->batch));
    }
    while (std::optional<workercore::Command> stop = takeStop())
      closed.stops.push_back(std::move(*stop));
  }
  controlClosed.Fire();
  if (authenticationLost) authLock.Fire();
  return closed;
}

base::Error activeSession::stopAgent(const base::Context& ctx) {
  return stopAgent(ctx, /*cuttingInput=*/false);
}

base::Error activeSession::stopAgent(const base::Context& ctx, bool cuttingInput) {
  std::shared_ptr<base::Signal> mine;
  for (;;) {
    std::shared_ptr<base::Signal> running;
    {
      std::lock_guard lock(stopMu_);
      if (agentStopped_) return nullptr;
      if (!stopRunning_) {
        stopRunning_ = mine = std::make_shared<base::Signal>();
        break;
      }
      running = stopRunning_;
    }
    // Another thread is stopping the agent: its outcome decides whether to try again.
    base::SignalCase finished(*running);
    base::DoneCase ended(ctx);
    auto fired = base::Select(finished, ended);
    if (!fired || *fired == 1) return ctx.Err();
  }
  base::Error err = session->Stop(ctx);
  if (err && cuttingInput) {
    // The agent neither took the stop nor its input: closing it ends its process group,
    // which is what the stop asked for, and cuts the write.
    base::Logf(
        "quorbel-worker: stop behind an input the agent has not read failed, closing the "
        "agent: %v",
        err);
    (void)closeSession();  // Only the close's own failure is left, and nobody acts on it.
    err = nullptr;
  }
  {
    std::lock_guard lock(stopMu_);
    if (!err) agentStopped_ = true;
    stopRunning_ = nullptr;
  }
  mine->Fire();
  return err;
}

activeSession::sendingInput::sendingInput(activeSession& record) : record_(record) {
  // One lock with markStopComing's: either the stop finds the input under way and
  // cuts it, or the input finds the stop and is not sent.
  std::lock_guard lock(record_.stopMu_);
  record_.inputSent_ = std::make_shared<base::Signal>();
  behindStop_ = record_.stopQueued_;
  if (behindStop_) record_.inputCut_ = true;
}

activeSession::sendingInput::~sendingInput() {
  std::shared_ptr<base::Signal> sent;
  {
    std::lock_guard lock(record_.stopMu_);
    sent = std::move(record_.inputSent_);
  }
  sent->Fire();
}

bool activeSession::markStopComing() {
  std::lock_guard lock(stopMu_);
  stopQueued_ = true;
  if (!inputSent_ || agentStopped_) return false;
  // The stop cuts the write whatever the agent does, so a failure the write meets from
  // now on is the stop's, even before the stop has begun.
  inputCut_ = true;
  return true;
}

void activeSession::stopBehindInput(const base::Context& ctx) {
  // The loop may finish its input meanwhile; the stop is then only done before the
  // loop takes it, which finds the agent stopped. A stop that fails closes the agent.
  (void)stopAgent(ctx, /*cuttingInput=*/true);
  std::shared_ptr<base::Signal> sent;
  {
    std::lock_guard lock(stopMu_);
    sent = inputSent_;
  }
  if (!sent) return;
  // An agent may take the stop and still read none of its input (an interrupt is only
  // a signal to it), which leaves the write held: closing the agent cuts it.
  base::SignalCase written(*sent);
  base::DoneCase ended(ctx);
  auto fired = base::Select(written, ended);
  if (fired && *fired == 0) return;
  base::Logf("quorbel-worker: the agent took the stop but not its input, closing the agent");
  (void)closeSession();  // Only the close's own failure is left, and nobody acts on it.
}

bool activeSession::inputCutByStop(const base::Context& ctx) {
  for (;;) {
    std::shared_ptr<base::Signal> running;
    {
      std::lock_guard lock(stopMu_);
      if (!stopRunning_) return inputCut_;
      running = stopRunning_;
    }
    base::SignalCase finished(*running);
    base::DoneCase ended(ctx);
    auto fired = base::Select(finished, ended);
    if (!fired || *fired == 1) return false;
  }
}

base::Error activeSession::stopForAccountAuth(const base::Context& ctx) {
  return authStopOnce_.Do(ctx, [this, &ctx] {
    base::Error err = stopAgent(ctx);
    // A close failure is only worth a log line, and the stop's failure is what the
    // callers act on.
    (void)closeSession();
    return err;
  });
}

void activeSession::markStopped() {
  (void)authStopOnce_.Do([] { return base::Error(); });
}

base::Error activeSession::closeSession() {
  base::Error err;
  std::call_once(closeOnce_, [&] {
    err = session->Close();
    openCancel.Cancel();
  });
  return err;
}

bool activeSession::accountAuthLost() const {
  std::lock_guard lock(controlMu_);
  return authLost_;
}

}  // namespace workerapp
