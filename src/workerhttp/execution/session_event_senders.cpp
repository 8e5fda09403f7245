/*
 * Runs one thread per session that has rounds asked of it, and lets callers wait for those rounds
 * or for any progress. Wake records a request in the session's entry under mu_ and starts run
 * unless a thread already runs for that session. run takes one request at a time, calls round_
 * without the lock and stores its error in last. It exits, clearing running and notifying
 * changed_, once no request is pending. Settle and WaitProgress block on changed_ through
 * waitLocked, which also wakes when the caller's context ends.
 */
#include "workerhttp/execution/session_event_senders.h"

#include <utility>

#include "base/result.h"

namespace workerhttp {

base::Error sessionEventSenders::Wake(const std::string& sessionID, bool everything) {
  std::lock_guard lock(mu_);
  if (closed_) return base::New("session event senders are closed");
  sender& entry = senders_[sessionID];
  entry.asked = true;
  // Or-ed so that a full request is not lost when merged into one not yet begun: Wake(s, true)
  // then Wake(s, false) still sends every queued event.
  entry.everything = entry.everything || everything;
  // run checks asked again under this same lock before it exits, so the running thread picks up
  // this request.
  if (entry.running) return nullptr;
  if (base::Error err = threads_.Start([this, sessionID] { run(sessionID); })) {
    entry.asked = false;
    entry.everything = false;
    // The entry is kept only while it holds an earlier round's failure, so Settle can still report
    // it.
    if (!entry.last) senders_.erase(sessionID);
    return err;
  }
  entry.running = true;
  return nullptr;
}

void sessionEventSenders::run(const std::string& sessionID) {
  for (;;) {
    bool everything = false;
    {
      std::lock_guard lock(mu_);
      sender& entry = senders_[sessionID];
      // This check and the clearing of running share the lock with Wake, so a Wake either sees
      // running and is served by this loop, or sees it cleared and starts a new thread.
      if (!entry.asked) {
        entry.running = false;
        if (!entry.last) senders_.erase(sessionID);
        changed_.notify_all();
        return;
      }
      everything = std::exchange(entry.everything, false);
      entry.asked = false;
    }
    // Called without mu_, so Wake, Settle and Progress are not blocked during the round.
    base::Error err = round_(sessionID, everything);
    std::lock_guard lock(mu_);
    // The entry still exists because running is true; a successful round replaces an earlier
    // failure with null.
    senders_[sessionID].last = std::move(err);
  }
}

base::Error sessionEventSenders::Settle(const base::Context& ctx, const std::string& sessionID) {
  std::unique_lock lock(mu_);
  TRY(waitLocked(ctx, lock, [&] {
    auto found = senders_.find(sessionID);
    return found == senders_.end() || !found->second.running;
  }));
  auto found = senders_.find(sessionID);
  // No entry means the last round succeeded, because entries are erased only when last is null.
  return found == senders_.end() ? nullptr : found->second.last;
}

bool sessionEventSenders::Running(const std::string& sessionID) const {
  std::lock_guard lock(mu_);
  auto found = senders_.find(sessionID);
  return found != senders_.end() && found->second.running;
}

std::uint64_t sessionEventSenders::Progress() const {
  std::lock_guard lock(mu_);
  return progress_;
}

void sessionEventSenders::Progressed() {
  std::lock_guard lock(mu_);
  ++progress_;
  changed_.notify_all();
}

base::Error sessionEventSenders::WaitProgress(const base::Context& ctx, std::uint64_t seen) {
  std::unique_lock lock(mu_);
  return waitLocked(ctx, lock, [&] { return progress_ != seen; });
}

base::Error sessionEventSenders::waitLocked(const base::Context& ctx,
                                            std::unique_lock<std::mutex>& lock,
                                            const std::function<bool()>& done) {
  // Registered without mu_ held: a context that has ended runs the wake at once.
  lock.unlock();
  base::AfterDoneRegistration wake = base::AfterDone(ctx, [this] {
    std::lock_guard woken(mu_);
    changed_.notify_all();
  });
  lock.lock();
  changed_.wait(lock, [&] { return done() || ctx.Err(); });
  // done() is read again, so success wins when the context also ended.
  const bool finished = done();
  lock.unlock();
  // Stopped with mu_ released because the wake callback itself locks mu_.
  wake.Stop();
  lock.lock();
  return finished ? nullptr : ctx.Err();
}

void sessionEventSenders::Close() {
  {
    std::lock_guard lock(mu_);
    closed_ = true;
  }
  // Joined outside the lock so that finishing run loops can still take mu_; after closed_, Wake
  // starts no thread.
  threads_.JoinAll();
}

}  // namespace workerhttp
