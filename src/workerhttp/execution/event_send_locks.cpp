/*
 * Builds session holds and all holds from one mutex and one condition variable. A held session is
 * in sessions_, and a held all hold sets all_. The counts sessionsWaiting_ and allWaiting_ record
 * holds that were asked for but not yet taken. A waiting all hold makes every session look busy,
 * so new session holds queue behind it, and a holder can ask Wanted or Yield whether anyone waits
 * on it. Because a single condition variable serves every predicate, each release calls
 * notify_all.
 */
#include "workerhttp/execution/event_send_locks.h"

#include <utility>

namespace workerhttp {

eventSendLocks::sessionHold::sessionHold(eventSendLocks& locks, std::string sessionID)
    : locks_(locks), sessionID_(sessionID == "*" ? std::string() : std::move(sessionID)) {
  if (sessionID_.empty()) {
    locks_.lockAll();
    return;
  }
  std::unique_lock lock(locks_.mu_);
  // The wait is counted before blocking, so the current holder's Wanted and Yield can see it.
  ++locks_.sessionsWaiting_[sessionID_];
  locks_.changed_.wait(lock, [&] { return locks_.sessionFreeLocked(sessionID_); });
  if (--locks_.sessionsWaiting_[sessionID_] == 0) locks_.sessionsWaiting_.erase(sessionID_);
  locks_.sessions_.insert(sessionID_);
}

void eventSendLocks::sessionHold::Yield() {
  if (!held_ || sessionID_.empty()) return;
  std::unique_lock lock(locks_.mu_);
  // When nothing waits, the hold is kept and not released.
  if (locks_.allWaiting_ == 0 && !locks_.sessionsWaiting_.contains(sessionID_)) return;
  locks_.sessions_.erase(sessionID_);
  locks_.changed_.notify_all();
  // Back only once those waiting now have had their turn: the waits they count end as
  // they take the hold.
  locks_.changed_.wait(lock, [&] {
    // The yielder also waits until this session has no waiters left. With one waiter, that
    // waiter's count is erased once it takes the hold, and the yielder comes back only after that
    // waiter releases it.
    return locks_.sessionFreeLocked(sessionID_) && !locks_.sessionsWaiting_.contains(sessionID_);
  });
  locks_.sessions_.insert(sessionID_);
}

bool eventSendLocks::sessionHold::Wanted() const {
  std::lock_guard lock(locks_.mu_);
  return locks_.allWaiting_ > 0 || locks_.sessionsWaiting_.contains(sessionID_);
}

eventSendLocks::sessionHold::sessionHold(eventSendLocks& locks, std::string sessionID,
                                         std::try_to_lock_t)
    : locks_(locks), sessionID_(std::move(sessionID)) {
  std::lock_guard lock(locks_.mu_);
  // A try hold never counts as waiting. An empty id is never held here, and the destructor then
  // releases nothing.
  held_ = !sessionID_.empty() && locks_.sessionFreeLocked(sessionID_);
  if (held_) locks_.sessions_.insert(sessionID_);
}

eventSendLocks::sessionHold::sessionHold(eventSendLocks& locks, std::string sessionID,
                                         const base::Context& ctx)
    : locks_(locks), sessionID_(std::move(sessionID)) {
  // Registered before mu_ is taken: it runs at once when ctx has ended already.
  base::AfterDoneRegistration ended = base::AfterDone(ctx, [&locks] {
    { std::lock_guard wake(locks.mu_); }
    locks.changed_.notify_all();
  });
  {
    std::unique_lock lock(locks_.mu_);
    ++locks_.sessionsWaiting_[sessionID_];
    // When ctx ends, the AfterDone callback locks mu_ briefly and then notifies. Taking mu_ keeps
    // the notify from falling between this predicate check and the sleep.
    locks_.changed_.wait(lock, [&] { return locks_.sessionFreeLocked(sessionID_) || ctx.Err(); });
    if (--locks_.sessionsWaiting_[sessionID_] == 0) locks_.sessionsWaiting_.erase(sessionID_);
    // held_ is checked again because the wait can end through ctx.Err() while the session is still
    // busy.
    held_ = locks_.sessionFreeLocked(sessionID_);
    if (held_) locks_.sessions_.insert(sessionID_);
  }
  // A holder yielding to this wait goes on without it.
  if (!held_) locks_.changed_.notify_all();
  (void)ended.Stop();
}

eventSendLocks::sessionHold::~sessionHold() {
  if (!held_) return;
  if (sessionID_.empty()) {
    locks_.unlockAll();
    return;
  }
  {
    std::lock_guard lock(locks_.mu_);
    locks_.sessions_.erase(sessionID_);
  }
  locks_.changed_.notify_all();
}

bool eventSendLocks::sessionFreeLocked(const std::string& sessionID) const {
  // Checking allWaiting_ is what lets a waiting all hold go ahead of session holds asked for after
  // it.
  return !all_ && allWaiting_ == 0 && !sessions_.contains(sessionID);
}

eventSendLocks::allHold::allHold(eventSendLocks& locks) : locks_(locks) { locks_.lockAll(); }

eventSendLocks::allHold::~allHold() { locks_.unlockAll(); }

void eventSendLocks::lockAll() {
  std::unique_lock lock(mu_);
  ++allWaiting_;
  // allWaiting_ is already raised here, so no new session hold starts while this waits for the
  // current ones to end.
  changed_.wait(lock, [&] { return !all_ && sessions_.empty(); });
  --allWaiting_;
  all_ = true;
}

void eventSendLocks::unlockAll() {
  {
    std::lock_guard lock(mu_);
    all_ = false;
  }
  changed_.notify_all();
}

}  // namespace workerhttp
