// Taking, at a session's stop or close, the results the worker already holds from its
// agent, so that what the agent did before the stop is journalled in order before the
// session closes, and then sent as every other event is.
#include <chrono>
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
#include "workercore/held_results_session.h"
#include "workercore/result.h"
#include "workercore/session.h"

namespace workerapp {
namespace {

// Held results numbered into the event queue at a time.
constexpr std::size_t kHeldResultsChunk = 128;

// The next result, waiting under ctx when `wait` is set; nullopt when none is there
// (or comes in time), or when the results have ended. One already there is taken
// whether ctx lasts or not: only the wait for more is bounded.
std::optional<workercore::Result> nextHeldResult(base::Chan<workercore::Result>& results,
                                                 const base::Context& ctx, bool wait) {
  base::Result<std::optional<workercore::Result>> taken =
      wait ? results.Recv(ctx) : results.TryRecv();
  if (!taken) return std::nullopt;
  return std::move(*taken);
}

}  // namespace

void Runtime::journalHeldResults(sessionLoopState& state, bool stopConfirmed) {
  workercore::Session& session = *state.record->session;
  auto* held = dynamic_cast<workercore::heldResultsSession*>(&session);
  auto* many = dynamic_cast<workercore::sessionEventsBackend*>(&backend_);
  // Taking what the driver holds is memory work: it has a bound of its own, and the sends
  // get theirs after the save that carries all of it. It goes on when the loops are being
  // abandoned, so that the journal keeps it for the next start; a closed driver hands on
  // what it holds without the agent, so its shorter bound only guards against a broken one.
  const std::chrono::seconds takeBound = stopConfirmed ? kHeldResultsTakeBound : kHeldResultsBound;
  auto [takeCtx, cancelTake] = base::Scoped(base::WithTimeout(
      base::Context::Background(),
      std::chrono::duration_cast<std::chrono::steady_clock::duration>(takeBound)));
  // Without the driver's end after its held results, only what it already handed on
  // is taken: waiting for more would be waiting on the agent. Without a confirmed stop
  // the session was closed, and a closed driver hands on what it holds, then ends its
  // results, without the agent.
  const bool toTurnEnd =
      !stopConfirmed || (held != nullptr && !held->EndTurnAfterHeldResults(takeCtx));
  // Up to a confirmed stop's turn end the driver still reads a live agent: what it goes
  // on writing is paced by the session's unsent bound, never held whole. A closed
  // driver's holdings have a bound of their own: they are queued without a wait.
  auto [noPacing, endPacing] = base::Scoped(base::WithCancel(base::Context::Background()));
  endPacing.Cancel();
  const base::Context& pacing = stopConfirmed && toTurnEnd ? takeCtx : noPacing;
  std::vector<workercore::SessionEvent> chunk;
  std::size_t taken = 0;
  bool promoted = false;
  bool undelayed = false;
  base::Error err;
  // Each chunk is numbered into the queue as it is taken, so that the backlog is held
  // once, encoded, and not also as results.
  auto queueChunk = [&] {
    if (chunk.empty()) return;
    // The staged message was numbered before these, and goes out before them.
    if (!std::exchange(promoted, true)) (void)promoteStaged(state);
    if (many != nullptr) {
      err = base::Join(err, many->QueueSessionEvents(pacing, state.sessionID, chunk));
    } else {
      for (const workercore::SessionEvent& event : chunk)
        err = base::Join(err, backend_.AppendSessionEvent(loopsCtx_, state.sessionID, event));
    }
    chunk.clear();
  };
  auto hold = [&](workercore::SessionEvent given) {
    workercore::SessionEvent& event = chunk.emplace_back(std::move(given));
    event.DeliveryDelay = sessionEventDeliveryDelay(backend_, state.sessionID, event);
    undelayed = undelayed || event.DeliveryDelay <= std::chrono::nanoseconds::zero();
    if (++taken % kHeldResultsChunk == 0) queueChunk();
  };
  const std::shared_ptr<base::Chan<workercore::Result>> results = session.Results();
  while (std::optional<workercore::Result> result = nextHeldResult(*results, takeCtx, toTurnEnd)) {
    if (result->Event) {
      hold(std::move(*result->Event));
      continue;
    }
    // The turn's end: the agent emitted nothing before it unread. The turn settles as
    // stopped, but an answer it gave that no event carried is still what it said last.
    if (!base::TrimSpace(result->Output).empty() && !result->OutputEvented)
      hold(finalMessage(*result));
    break;
  }
  queueChunk();
  if (taken == 0) return;
  // Sends that do not fit the bound, or that a shutdown cuts short, leave the events
  // journalled for the poll's replay or the next start.
  if (many != nullptr) {
    auto [sendCtx, cancelSend] = base::Scoped(base::WithTimeout(
        servingCtx_,
        std::chrono::duration_cast<std::chrono::steady_clock::duration>(kHeldResultsBound)));
    base::Error unsent = many->SendQueuedSessionEvents(sendCtx, state.sessionID, undelayed);
    if (!(servingCtx_.Err() && base::Is(unsent, base::ErrCanceled))) err = base::Join(err, unsent);
  }
  if (err)
    base::Logf("quorbel-worker: journalling %d events held at the stop failed session=%s: %v",
               taken, state.sessionID, err);
}

}  // namespace workerapp
