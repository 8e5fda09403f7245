// The results queue of a session that answers each prompt on a thread of its own
// (the claude, Cursor and ACP sessions), those threads, and the watch for an agent
// whose connection ends while no prompt is in flight.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <utility>

#include "base/concurrency/chan.h"
#include "base/concurrency/context.h"
#include "base/concurrency/owned_threads.h"
#include "base/concurrency/signal.h"
#include "workercore/result.h"

namespace nativeagent {

// Results queued by every such session: as many as the session loop takes in one group
// of events (one journal save), so that an agent writing faster than a save lasts fills
// that group while the loop waits for the save before.
inline constexpr std::size_t kSessionResultCapacity = 128;

// Safe from any thread. The destructor closes.
class resultWaiters {
 public:
  // With `inStartOrder`, each result waits until the results of the waits started
  // before it are queued (or given up): for an agent that answers its prompts one
  // after another, whose waiters may still wake out of turn. Otherwise each result is
  // queued as soon as it is known.
  explicit resultWaiters(bool inStartOrder = false) : inStartOrder_(inStartOrder) {}
  resultWaiters(const resultWaiters&) = delete;
  resultWaiters& operator=(const resultWaiters&) = delete;
  ~resultWaiters() { close(); }

  // The queue the session hands the runtime.
  const std::shared_ptr<base::Chan<workercore::Result>>& results() const { return results_; }
  // Runs `wait` on a thread of its own and queues the result it gives (none when
  // another wait reports the same turn), waiting for room while the queue is full,
  // until close. When no thread can start, queues an "error" result (type
  // "native_result_wait") in its place, if there is room.
  // With `answerOrder`, called once `wait` returned: the result's place among the
  // agent's answers (1, 2, ...; 0: none), and it is queued only after the results of
  // the answers before it, whatever the order the waiters wake in.
  void start(std::function<std::optional<workercore::Result>()> wait,
             std::function<std::uint64_t()> answerOrder = nullptr);
  // Once `ended` fires (the agent's connection is over), waits for the waiters
  // running then and, unless one of them queued a failed result, queues `failure()`:
  // an agent that dies while idle still ends its session. `ended` must outlive the
  // watch, which stopWatching (or close) ends. Call once.
  void watchConnection(const base::Signal& ended, std::function<workercore::Result()> failure);
  // Whether a result the reader has not taken yet is queued: that turn ended by itself,
  // and a stop now finds it over (a later prompt's turn, when one runs, is left for the
  // stop to interrupt once that end is taken).
  bool turnEndQueued();
  // The oldest prompt wait running now, for awaitEnd; nullopt when none runs.
  std::optional<std::uint64_t> oldestRunning();
  // Waits until the prompt wait `ticket` (from oldestRunning) is done: its result queued
  // (or given up, or told by another wait of its turn). False when ctx ended first.
  bool awaitEnd(std::uint64_t ticket, const base::Context& ctx);
  // Ends the watch without a result, for a session that closes its agent itself.
  void stopWatching();
  // Lets waiters that find the queue full give up (nobody reads it after a close),
  // joins every waiter, so whatever they wait on must be closed first, then closes
  // the queue: results queued before stay receivable. Safe to call twice.
  void close();

 private:
  // Records that the prompt waiter holding `ticket` is done, and whether it queued a
  // failed result; the next ticket's turn may come.
  void finished(std::uint64_t ticket, bool failed, bool queued);
  // In start order, waits until every earlier ticket is done or the waiters close.
  void waitForTurn(std::uint64_t ticket);
  // Waits until the results of the answers before `order` are queued, or the waiters
  // close; nothing for 0.
  void waitForAnswer(std::uint64_t order);
  // The result of answer `order` is queued (or given up): the next may go.
  void answered(std::uint64_t order);

  const bool inStartOrder_;
  const std::shared_ptr<base::Chan<workercore::Result>> results_ =
      base::MakeChan<workercore::Result>(kSessionResultCapacity);
  const std::pair<base::Context, base::CancelFunc> closing_ =
      base::WithCancel(base::Context::Background());
  const std::pair<base::Context, base::CancelFunc> watching_ = base::WithCancel(closing_.first);
  std::mutex mu_;
  std::condition_variable idle_;  // Signalled when running_ drops.
  int running_ = 0;               // Prompt waiters that have not queued yet; guarded by mu_.
  bool failureQueued_ = false;    // Guarded by mu_.
  std::uint64_t started_ = 0;     // Tickets handed out, one per start; guarded by mu_.
  std::uint64_t nextTurn_ = 0;    // The oldest ticket not yet done; guarded by mu_.
  std::set<std::uint64_t> doneOutOfTurn_;  // Done before their turn; guarded by mu_.
  std::condition_variable turn_;           // Signalled when nextTurn_ moves or on close.
  // The answers whose results are queued, one after another; guarded by mu_.
  std::uint64_t answersQueued_ = 0;
  std::set<std::uint64_t> answeredOutOfOrder_;  // Guarded by mu_.
  // Fired and replaced when nextTurn_ moves; guarded by mu_.
  std::shared_ptr<base::Signal> turnMoved_ = std::make_shared<base::Signal>();
  base::OwnedThreads waiters_;  // Last: joined before the rest goes.
};

}  // namespace nativeagent
