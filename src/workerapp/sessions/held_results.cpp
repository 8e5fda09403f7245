// Taking, at a session's stop or close, the results the worker holds from its agent up
// to the end of its turn, so that what the agent did before the stop is journalled in
// order before the session closes, and then sent as every other event is.
#include <chrono>
#include <functional>
#include <optional>
#include <utility>
#include <vector>

#include "base/concurrency/chan.h"
#include "base/system/log.h"
#include "base/text/strings.h"
#include "workerapp/runtime.h"
#include "workerapp/sessions/human_prompt.h"
#include "workercore/backend.h"
#include "workercore/backend_capabilities.h"
#include "workercore/result.h"
#include "workercore/session.h"

namespace workerapp {
namespace {

// Held results numbered into the event queue at a time.
constexpr std::size_t kHeldResultsChunk = 128;

// A context that has ended: what is given it is done at once, without a wait.
base::Context endedContext() {
  auto [ctx, cancel] = base::WithCancel(base::Context::Background());
  cancel();
  return ctx;
}

// The events of a stop's results, numbered into the session's event queue a chunk at a
// time as they are taken (so that a backlog is held once, encoded, and not also as
// results) and saved with it, so that however long the agent writes before it ends its
// turn, at most a chunk of what was taken from it is unsaved. A chunk is numbered only
// once full: numbering scans the session's queue, which a backlog makes long. Failures
// are kept for the log; a send cut short by its bound is none.
class heldEvents {
 public:
  // `beforeFirst` runs before the first event is numbered: a staged message was
  // numbered before these, and goes out before them.
  heldEvents(workercore::Backend& backend, std::string sessionID, base::Context appendCtx,
             std::function<void()> beforeFirst)
      : backend_(backend),
        many_(dynamic_cast<workercore::sessionEventsBackend*>(&backend)),
        sessionID_(std::move(sessionID)),
        appendCtx_(std::move(appendCtx)),
        beforeFirst_(std::move(beforeFirst)) {}

  void Hold(workercore::SessionEvent given) {
    workercore::SessionEvent& event = chunk_.emplace_back(std::move(given));
    event.DeliveryDelay = sessionEventDeliveryDelay(backend_, sessionID_, event);
    undelayed_ = undelayed_ || event.DeliveryDelay <= std::chrono::nanoseconds::zero();
    ++taken_;
    if (chunk_.size() < kHeldResultsChunk) return;
    Number();
    if (many_ == nullptr) return;
    // The save, and the sends started but not waited for.
    base::Error err = many_->SendQueuedSessionEvents(endedContext(), sessionID_, undelayed_);
    if (!base::Is(err, base::ErrCanceled)) sendFailed_ = base::Join(sendFailed_, err);
  }

  // While the agent is live (up to its own turn end), what it goes on writing is paced
  // by the session's unsent bound under ctx, never held whole; a closed driver's
  // holdings have a bound of their own and are numbered without a wait.
  void PaceUnder(const base::Context& ctx) { pacing_ = ctx; }
  void Unpaced() { pacing_ = endedContext(); }

  // Numbers what is held into the queue.
  void Number() {
    if (chunk_.empty()) return;
    if (std::function<void()> first = std::exchange(beforeFirst_, nullptr)) first();
    if (many_ != nullptr) {
      // A pace cut short by its context leaves the events queued and saved.
      base::Error err = many_->QueueSessionEvents(pacing_, sessionID_, chunk_);
      if (!(pacing_.Err() && base::Is(err, pacing_.Err())))
        journalFailed_ = base::Join(journalFailed_, err);
    } else {
      for (const workercore::SessionEvent& event : chunk_)
        journalFailed_ =
            base::Join(journalFailed_, backend_.AppendSessionEvent(appendCtx_, sessionID_, event));
    }
    chunk_.clear();
  }

  // Journals what is held with one save, then waits under ctx for the session's sends.
  // The end of ctx is no failure: what is not sent by then stays journalled and goes on
  // leaving.
  void Send(const base::Context& ctx) {
    Number();
    if (many_ == nullptr || taken_ == 0) return;
    base::Error err = many_->SendQueuedSessionEvents(ctx, sessionID_, undelayed_);
    if (!(ctx.Err() && base::Is(err, ctx.Err()))) sendFailed_ = base::Join(sendFailed_, err);
  }

  std::size_t Taken() const { return taken_; }
  const base::Error& JournalFailed() const { return journalFailed_; }
  const base::Error& SendFailed() const { return sendFailed_; }

 private:
  workercore::Backend& backend_;
  workercore::sessionEventsBackend* const many_;
  const std::string sessionID_;
  const base::Context appendCtx_;
  std::function<void()> beforeFirst_;
  base::Context pacing_ = endedContext();
  std::vector<workercore::SessionEvent> chunk_;
  std::size_t taken_ = 0;
  bool undelayed_ = false;
  base::Error journalFailed_;
  base::Error sendFailed_;
};

// Takes results up to the turn's end, which it returns, holding each event as it is
// taken. A result already there is taken whether ctx lasts or not: only the wait for
// more is bounded, by ctx and, with `eachWait`, by that long from the wait's start.
// Nullopt when a wait ends or the results end first.
std::optional<workercore::Result> takeUpToTheTurnsEnd(
    base::Chan<workercore::Result>& results, const base::Context& ctx, heldEvents& held,
    std::optional<std::chrono::steady_clock::duration> eachWait = std::nullopt) {
  for (;;) {
    base::Result<std::optional<workercore::Result>> taken = results.TryRecv();
    if (!taken && eachWait) {
      auto [waitCtx, cancel] = base::Scoped(base::WithTimeout(ctx, *eachWait));
      taken = results.Recv(waitCtx);
    } else if (!taken) {
      taken = results.Recv(ctx);
    }
    if (!taken || !*taken) return std::nullopt;
    workercore::Result& result = **taken;
    if (!result.Event) return std::move(result);
    held.Hold(std::move(*result.Event));
  }
}

}  // namespace

Runtime::heldResultsEnd Runtime::journalHeldResults(sessionLoopState& state,
                                                    const base::Context* confirmation,
                                                    ownTurnEnd own) {
  heldEvents held(backend_, state.sessionID, loopsCtx_, [this, &state] {
    (void)promoteStaged(state);  // A failure is logged and marked.
  });
  const std::shared_ptr<base::Chan<workercore::Result>> results = state.record->session->Results();
  heldResultsEnd ended;
  std::optional<workercore::Result> end;
  if (confirmation != nullptr && !state.current && !state.joined) {
    // No turn of the session's runs: there is nothing for the agent to end, only what
    // it handed on already.
    end = takeUpToTheTurnsEnd(*results, endedContext(), held);
    ended.confirmed = true;
  } else if (confirmation != nullptr) {
    held.PaceUnder(*confirmation);
    end = takeUpToTheTurnsEnd(*results, *confirmation, held);
    held.Unpaced();
    ended.confirmed = end.has_value();
    if (!end) {
      base::Logf(
          "quorbel-worker: native session %s did not end its turn within its stop's bound, "
          "closing it",
          state.sessionID);
      (void)state.record->closeSession();
    }
  }
  if (!ended.confirmed) {
    // A closed driver hands on what it read from the agent before the close, then ends
    // its results, however long taking them lasts: the bound on each wait only guards
    // against a broken one.
    end = takeUpToTheTurnsEnd(
        *results, base::Context::Background(), held,
        std::chrono::duration_cast<std::chrono::steady_clock::duration>(kHeldResultsBound));
  }
  // A turn the agent ended by itself, found before the close or in what the agent had
  // written before it, ends as the turn it was.
  if (end && own == ownTurnEnd::Kept && end->EndedByItself) ended.endedByItself = std::move(end);
  // A turn that settles as stopped: an answer it gave that no event carried is still
  // what the agent said last.
  else if (end && !base::TrimSpace(end->Output).empty() && !end->OutputEvented)
    held.Hold(finalMessage(*end));
  // Sends that do not fit the bound, or that a shutdown cuts short, leave the events
  // journalled for the poll's replay or the next start.
  auto [sendCtx, cancelSend] = base::Scoped(base::WithTimeout(
      servingCtx_,
      std::chrono::duration_cast<std::chrono::steady_clock::duration>(kHeldResultsBound)));
  held.Send(sendCtx);
  if (const base::Error& err = held.JournalFailed())
    base::Logf("quorbel-worker: journalling %d events held at the stop failed session=%s: %v",
               held.Taken(), state.sessionID, err);
  if (const base::Error& err = held.SendFailed())
    base::Logf(
        "quorbel-worker: saving or sending the events held at the stop failed session=%s: %v",
        state.sessionID, err);
  return ended;
}

}  // namespace workerapp
