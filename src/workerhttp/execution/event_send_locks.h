// The event lock of the backend client: one session's event sending at a time, and
// the whole event queue for the steps that touch every session.
#pragma once

#include <condition_variable>
#include <functional>
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <utility>

#include "base/concurrency/context.h"

namespace workerhttp {

// A session hold keeps that session's numbering, staging and sends in order while
// other sessions send at once; an all hold excludes every session hold. An all hold
// that waits goes before session holds asked for after it, so a stream of session
// sends cannot keep the poll's cursor adoption out. Holds are not recursive: a
// thread holding one takes no other. A session hold named "" or "*" (the send loop's
// filters for every session) is an all hold. Blocks without a bound (a hold may span
// requests, each bounded by its own context) unless given a context. Safe from any thread.
class eventSendLocks {
 public:
  eventSendLocks() = default;
  eventSendLocks(const eventSendLocks&) = delete;
  eventSendLocks& operator=(const eventSendLocks&) = delete;

  // Held from construction to destruction.
  class sessionHold {
   public:
    sessionHold(eventSendLocks& locks, std::string sessionID);
    // Takes the session's hold only when that needs no wait; Held() tells. Not for an
    // all hold.
    sessionHold(eventSendLocks& locks, std::string sessionID, std::try_to_lock_t);
    // Waits for the session's hold only while ctx runs; Held() tells whether it was
    // taken. Not for an all hold.
    sessionHold(eventSendLocks& locks, std::string sessionID, const base::Context& ctx);
    sessionHold(const sessionHold&) = delete;
    sessionHold& operator=(const sessionHold&) = delete;
    ~sessionHold();

    bool Held() const { return held_; }
    // Lets every hold that waits for this one now (an all hold, or another hold of this
    // session) go first, and takes the hold back after them; returns at once when none
    // waits. For a holder that sends batch after batch, between two of them.
    void Yield();
    // Whether another hold waits for this one now (an all hold, or another hold of this
    // session): for a holder that gives the rest of its work up rather than wait.
    bool Wanted() const;

   private:
    eventSendLocks& locks_;
    const std::string sessionID_;  // Empty for an all hold.
    bool held_ = true;
  };
  class allHold {
   public:
    explicit allHold(eventSendLocks& locks);
    allHold(const allHold&) = delete;
    allHold& operator=(const allHold&) = delete;
    ~allHold();

   private:
    eventSendLocks& locks_;
  };

 private:
  std::mutex mu_;
  std::condition_variable changed_;
  void lockAll();
  void unlockAll();
  // No all hold is held or waited for, and the session is not held.
  bool sessionFreeLocked(const std::string& sessionID) const;

  std::set<std::string> sessions_;  // Guarded by mu_: sessions held.
  // Guarded by mu_: session holds asked for, not yet held, by session.
  std::map<std::string, int, std::less<>> sessionsWaiting_;
  int allWaiting_ = 0;  // Guarded by mu_: all holds asked for, not yet held.
  bool all_ = false;    // Guarded by mu_: an all hold is held.
};

}  // namespace workerhttp
