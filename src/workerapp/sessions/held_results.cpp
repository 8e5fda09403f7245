// Taking, at a session's stop or close, the results the worker already holds from its
// agent, so that what the agent did before the stop is journalled in order before the
// session closes, and then sent as every other event is.
#include <chrono>
#include <optional>
#include <vector>

#include "base/concurrency/chan.h"
#include "base/concurrency/select.h"
#include "base/system/log.h"
#include "workerapp/runtime.h"
#include "workerapp/sessions/human_prompt.h"
#include "workercore/backend.h"
#include "workercore/backend_capabilities.h"
#include "workercore/held_results_session.h"
#include "workercore/result.h"
#include "workercore/session.h"

namespace workerapp {
namespace {

// The next result, waiting under ctx when `wait` is set; nullopt when none is there
// (or comes in time), or when the results have ended.
std::optional<workercore::Result> nextHeldResult(base::Chan<workercore::Result>& results,
                                                 const base::Context& ctx, bool wait) {
  if (!wait) {
    auto taken = results.TryRecv();
    if (!taken || !*taken) return std::nullopt;
    return std::move(**taken);
  }
  std::optional<workercore::Result> result;
  base::RecvCase<workercore::Result> received(results, &result);
  base::DoneCase ended(ctx);
  auto fired = base::Select(received, ended);
  if (!fired || *fired != 0) return std::nullopt;
  return result;
}

}  // namespace

void Runtime::journalHeldResults(sessionLoopState& state, bool stopConfirmed) {
  workercore::Session& session = *state.record->session;
  auto [heldCtx, cancelHeld] = base::Scoped(base::WithTimeout(
      loopsCtx_,
      std::chrono::duration_cast<std::chrono::steady_clock::duration>(kHeldResultsBound)));
  auto* held = dynamic_cast<workercore::heldResultsSession*>(&session);
  // Without the driver's end after its held results, only what it already handed on
  // is taken: waiting for more would be waiting on the agent. Without a confirmed stop
  // the session was closed, and a closed driver hands on what it holds, then ends its
  // results, without the agent.
  const bool toTurnEnd =
      !stopConfirmed || (held != nullptr && !held->EndTurnAfterHeldResults(heldCtx));
  // Taking what the driver holds is memory work: it goes on when the loops are being
  // abandoned, so that the journal keeps it for the next start.
  auto [takeCtx, cancelTake] = base::Scoped(base::WithTimeout(
      base::Context::Background(),
      std::chrono::duration_cast<std::chrono::steady_clock::duration>(kHeldResultsBound)));
  std::vector<workercore::SessionEvent> events;
  const std::shared_ptr<base::Chan<workercore::Result>> results = session.Results();
  while (std::optional<workercore::Result> result = nextHeldResult(*results, takeCtx, toTurnEnd)) {
    if (!result->Event) break;  // The turn's end: the agent emitted nothing before it unread.
    workercore::SessionEvent& event = events.emplace_back(std::move(*result->Event));
    event.DeliveryDelay = sessionEventDeliveryDelay(backend_, state.sessionID, event);
  }
  if (events.empty()) return;
  // The staged message was numbered before these, and goes out before them.
  (void)promoteStaged(state);  // A failure is logged and marked.
  // Sends that do not fit the bound leave the events journalled for the poll's replay.
  base::Error err;
  if (auto* many = dynamic_cast<workercore::sessionEventsBackend*>(&backend_)) {
    err = many->AppendSessionEvents(heldCtx, state.sessionID, events);
  } else {
    for (const workercore::SessionEvent& event : events)
      err = base::Join(err, backend_.AppendSessionEvent(heldCtx, state.sessionID, event));
  }
  if (err)
    base::Logf("quorbel-worker: appending %d events held at the stop failed session=%s: %v",
               events.size(), state.sessionID, err);
}

}  // namespace workerapp
