// The senders of the session event queue: one thread per session that has events to
// send, so that the loop appending a session's events never waits for their requests
// and no session's send waits behind another's.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <string>

#include "base/concurrency/context.h"
#include "base/concurrency/owned_threads.h"
#include "base/error.h"

namespace workerhttp {

// A session's sender runs while it is asked to: Wake asks for another round, and the
// thread ends once a round finds no request after its start, so an idle session holds
// no thread. Rounds of one session never overlap. Every thread is joined by Close (or
// the destructor). Safe from any thread; the round function is called with no lock of
// this class held.
class sessionEventSenders {
 public:
  // One round for the session: sends its due events (every queued one when
  // `everything`), returning the failure that stopped it.
  using roundFn = std::function<base::Error(const std::string& sessionID, bool everything)>;

  explicit sessionEventSenders(roundFn round) : round_(std::move(round)) {}
  sessionEventSenders(const sessionEventSenders&) = delete;
  sessionEventSenders& operator=(const sessionEventSenders&) = delete;
  ~sessionEventSenders() { Close(); }

  // Asks for a round of the session after everything already asked, starting its
  // thread unless it runs. Fails, asking nothing, after Close or when no thread can be
  // started ("start thread: ...").
  base::Error Wake(const std::string& sessionID, bool everything);
  // Waits until the session's sender has done every round asked for; returns the
  // last round's failure, or ctx's when it ends first.
  base::Error Settle(const base::Context& ctx, const std::string& sessionID);
  // Whether the session's sender runs (or is about to, once asked): its events are on
  // their way without anyone else's help.
  bool Running(const std::string& sessionID) const;
  // A count that grows with every Progressed call; with WaitProgress, a waiter learns
  // that some session's queue shrank.
  std::uint64_t Progress() const;
  void Progressed();
  // Waits until Progress() passes `seen`, or returns ctx's failure.
  base::Error WaitProgress(const base::Context& ctx, std::uint64_t seen);
  // Starts no more threads and joins the running ones; their rounds must end by
  // themselves (the caller cancels the context they send under first).
  void Close();

 private:
  struct sender {
    bool running = false;
    bool asked = false;       // A round is asked for that has not begun.
    bool everything = false;  // ... and it sends every queued event.
    base::Error last{};       // The last round's failure.
  };
  void run(const std::string& sessionID);
  // Waits on changed_ until done() or ctx ends; `lock` holds mu_.
  base::Error waitLocked(const base::Context& ctx, std::unique_lock<std::mutex>& lock,
                         const std::function<bool()>& done);

  const roundFn round_;
  mutable std::mutex mu_;
  std::condition_variable changed_;
  // Guarded by mu_: sessions with a running sender or a failed last round.
  std::map<std::string, sender, std::less<>> senders_;
  std::uint64_t progress_ = 0;  // Guarded by mu_.
  bool closed_ = false;         // Guarded by mu_.
  base::OwnedThreads threads_;
};

}  // namespace workerhttp
