// The registry's record of one live agent session and its control queue, through which
// the polling thread, the authentication watcher and the control channel reach the
// session's loop.
#pragma once

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "base/concurrency/chan.h"
#include "base/concurrency/context.h"
#include "base/concurrency/once_error.h"
#include "base/concurrency/signal.h"
#include "workerapp/sessions/claimed_batch.h"
#include "workerapp/update/session_update_interrupt.h"
#include "workercore/command.h"
#include "workercore/session.h"

namespace workerapp {

// One control item: a claimed batch of inputs to deliver. Stops travel beside the
// queue (activeSession::stops), so that no number of inputs can hold one back.
struct sessionControl {
  std::optional<claimedBatch> batch;
};

// The answers of enqueueControl and queueStop.
enum class enqueueAnswer {
  Queued,    // The item is in the queue; the loop will take it.
  Closed,    // The queue accepts nothing more.
  AuthLost,  // The session lost its authentication, or the acceptance test failed.
  Context,   // The caller's context ended while it waited for room.
  Full,      // The queue had no room within the wait allowed: the item is not queued.
};

// What closing the control queue hands back: the claimed batches and the stop
// commands that were still queued, each in queue order, and whether the session has
// lost its authentication, by this close or an earlier one. Every stop was asked for
// and is owed its answer.
struct closedControl {
  std::vector<claimedBatch> batches;
  std::vector<workercore::Command> stops;
  bool authenticationLost = false;
};

// Held by shared_ptr: the registry and the session's loop share it. The queues and
// signals are safe from any thread; `busy` is guarded by the runtime's lock.
class activeSession {
 public:
  static constexpr std::size_t kControlCapacity = 32;

  activeSession(std::shared_ptr<workercore::Session> session, std::string tool,
                std::string workerID, std::uint64_t authGeneration, bool busy);
  activeSession(const activeSession&) = delete;
  activeSession& operator=(const activeSession&) = delete;

  // Puts the item into the control queue, waiting for room while the queue is full and
  // the session neither closes nor loses its authentication, for at most `roomWait`
  // (then Full). Once such a wait ran out, a full queue answers Full at once until the
  // loop takes an item: an agent that takes no input holds the caller once, not once per
  // item. `accept`, when given, is asked under the queue's lock before each attempt;
  // false answers AuthLost.
  enqueueAnswer enqueueControl(const base::Context& ctx, const sessionControl& item,
                               std::chrono::nanoseconds roomWait,
                               const std::function<bool()>& accept = nullptr);
  // Hands a stop to the loop without waiting, however full the control queue is:
  // Queued, or AuthLost and Closed as enqueueControl answers them.
  enqueueAnswer queueStop(const workercore::Command& stop);
  // Closes the queue for good (marking the authentication lost when asked) and returns
  // what was still queued, the stops not yet taken among it.
  closedControl closeControl(bool authenticationLost);
  // A child of parent that also ends when a stop is queued for the session (at once
  // when one is queued already), so that a wait of the loop's that a peer can prolong
  // ends with the session's stop. The latest such child only.
  std::pair<base::Context, base::ScopedCancel> untilStopQueued(const base::Context& parent);
  // Takes one item without waiting and gives the room signal; nullopt when empty.
  // For the session's loop.
  std::optional<sessionControl> takeControl();
  // Takes the oldest stop not yet taken, without waiting; nullopt when none. For the
  // session's loop.
  std::optional<workercore::Command> takeStop();
  // Gives the room signal without waiting, for the loop after it took an item out of
  // the queue itself (through a Select).
  void giveRoom();
  // Stops the agent unless a stop already succeeded, in which case it does nothing and
  // succeeds; stops from several threads run one at a time, so the agent is never
  // stopped twice. A failed stop leaves the next one free to try again. Blocks for the
  // agent's Stop under ctx.
  base::Error stopAgent(const base::Context& ctx);

  // Marks, for its lifetime, the loop handing an input to the agent (Send). An agent
  // that stops reading holds that write for ever, and the loop takes a stop only after
  // it: stopBehindInput lets another thread stop the agent, which cuts the write. An
  // input whose mark finds a stop asked for already is not to be sent at all
  // (behindStop), as nothing would cut its write: the loop ends it as cut by the stop.
  class sendingInput {
   public:
    explicit sendingInput(activeSession& record);
    sendingInput(const sendingInput&) = delete;
    sendingInput& operator=(const sendingInput&) = delete;
    ~sendingInput();

    bool behindStop() const { return behindStop_; }

   private:
    activeSession& record_;
    bool behindStop_ = false;
  };
  // Notes that a stop is on its way to the loop: an input the loop takes from now on
  // is not sent. True when the loop is handing the agent an input right now and the
  // agent is not stopped yet, as only stopping the agent (stopBehindInput) cuts that
  // write, and the input ends as cut by the stop; false when the loop will take the
  // stop itself.
  bool markStopComing();
  // Stops the agent (stopAgent under ctx) to cut the input the loop is handing it,
  // closing the session when that fails, or when the input is still held as ctx ends
  // (the agent took the stop but not its input), so the input is cut either way.
  void stopBehindInput(const base::Context& ctx);
  // Whether a stop reached the agent while the loop handed it an input, so that the
  // input's failure is the stop's. A stop still under way is waited for, under ctx.
  bool inputCutByStop(const base::Context& ctx);
  // The once-only stop: the first call stops the agent (stopAgent under ctx) and then
  // closes the session; every call returns that stop's failure, or ctx.Err() when ctx
  // ends while it waits for another thread's run of it. ctx bounds what the caller may
  // wait for the agent (the stop grace, or the shutdown's).
  base::Error stopForAccountAuth(const base::Context& ctx);
  // Marks the once-only stop as done without a failure, for a loop that stopped the
  // agent itself and closes the session on its own.
  void markStopped();
  // Closes the agent session and ends the context it was opened under; only the first
  // call does anything, and it returns the close's failure.
  base::Error closeSession();
  bool accountAuthLost() const;

  const std::shared_ptr<workercore::Session> session;
  const std::string tool;
  const std::string workerID;
  const std::uint64_t authGeneration;

  // Set by the start before the record is shared.
  // The execution of the start that opened the session (empty without one), so that a
  // re-polled copy of that start is told apart from a second start.
  std::string openedExecutionID;
  // Ends the context the session was opened under: at closeSession, or with the record.
  base::ScopedCancel openCancel;

  // Given once, by firing, when the session lost its authentication.
  base::Signal authLock;
  // The control queue; only the loop and closeControl take items out.
  const std::shared_ptr<base::Chan<sessionControl>> control;
  // The stops asked for, oldest first (unbounded, as a stop never waits); only the loop
  // and closeControl take them out.
  const std::shared_ptr<base::Chan<workercore::Command>> stops;
  // Room was made in the control queue; capacity 1, given without waiting.
  const std::shared_ptr<base::Chan<bool>> controlSpace;
  // Fired once when the control queue closes.
  base::Signal controlClosed;
  // An update interruption request for the loop (capacity 1).
  const std::shared_ptr<base::Chan<sessionUpdateInterrupt>> updateInterrupt;
  // Fired when the session's loop has ended.
  base::Signal done;
  // Fired the first time an enqueue found the queue full and began to wait for room.
  base::Signal senderWaited;
  // Running a turn; guarded by the runtime's lock.
  bool busy = false;

 private:
  base::OnceError authStopOnce_;
  std::mutex stopMu_;
  base::Error stopAgent(const base::Context& ctx, bool cuttingInput);
  bool agentStopped_ = false;  // Guarded by stopMu_.
  // Fired when the input the loop is handing the agent ends; null while it hands none.
  std::shared_ptr<base::Signal> inputSent_;    // Guarded by stopMu_.
  bool inputCut_ = false;                      // Guarded by stopMu_.
  bool stopQueued_ = false;                    // Guarded by stopMu_.
  std::shared_ptr<base::Signal> stopRunning_;  // Guarded by stopMu_; null when none runs.
  std::once_flag closeOnce_;
  mutable std::mutex controlMu_;
  bool authLost_ = false;  // Guarded by controlMu_.
  bool closed_ = false;    // Guarded by controlMu_.
  // Ends the latest untilStopQueued child; guarded by controlMu_.
  base::CancelFunc cancelOnStop_;
  // How many times room was made (giveRoom), and that count when a wait for room last
  // ran out (guarded by controlMu_).
  std::atomic<std::uint64_t> roomsGiven_{0};
  std::optional<std::uint64_t> roomWaitRanOutAt_;
};

}  // namespace workerapp
