#include "workerapp/sessions/agent_open.h"

#include <utility>

#include "base/concurrency/context.h"
#include "base/sprintf.h"
#include "base/system/log.h"
#include "workerapp/errors.h"
#include "workercore/agent_factory.h"
#include "workercore/session.h"

namespace workerapp {

base::Result<std::shared_ptr<workercore::Session>> openWithinDeadline(
    workercore::AgentFactory& agents, const base::Context& ctx, const workercore::Turn& turn,
    std::chrono::nanoseconds limit) {
  // Not a deadline on the context itself: an opened session lives under the context it
  // was opened with, and must outlive the deadline of its opening. The child is
  // released from ctx when ctx ends, which the session's close brings about.
  auto [openCtx, cutOpen] = base::WithCancelCause(ctx);
  auto [timer, stopTimer] = base::Scoped(
      base::WithTimeout(base::Context::Background(),
                        std::chrono::duration_cast<std::chrono::steady_clock::duration>(limit)));
  // The callback holds copies only: it may still run while Stop answers.
  base::AfterDoneRegistration expiry =
      base::AfterDone(timer, [cutOpen = cutOpen] { cutOpen(ErrAgentOpenDeadline); });
  base::Result<std::shared_ptr<workercore::Session>> opened = agents.Open(openCtx, turn);
  if (expiry.Stop()) {
    if (!opened) cutOpen(nullptr);
    return opened;
  }
  if (!opened) {
    if (base::Is(opened.error(), ErrAgentOpenDeadline)) return opened;
    return base::Fail(base::Errorf("%w: %w", ErrAgentOpenDeadline, opened.error()));
  }
  // Opened as the deadline passed: its context is cut, so the session cannot run; its
  // close ends the agent.
  if (base::Error err = (*opened)->Close())
    base::Logf("quorbel-worker: close native Session opened past its deadline: %v", err);
  return base::Fail(ErrAgentOpenDeadline);
}

}  // namespace workerapp
