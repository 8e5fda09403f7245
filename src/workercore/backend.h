// The runtime's view of the backend: the worker side of the backend protocol. The
// backend client implements it; tests use the recording fake in tests/support.
#pragma once

#include <string>
#include <vector>

#include "base/result.h"
#include "workercore/execution.h"

namespace base {
class Context;
}

namespace workercore {

struct BoundaryPreparation;
struct Command;
struct NativeReceipt;
struct Registration;
struct Report;
struct Result;
struct SessionEvent;

// Every operation may block on the network and is bounded by its context; failures
// are values. Implementations are called from several runtime threads at once and
// must be safe for that. Optional capabilities are separate interfaces found with
// dynamic_cast (backend_capabilities.h).
class Backend {
 public:
  virtual ~Backend() = default;

  // Numbers the event and queues it for the session's event log.
  virtual base::Error AppendSessionEvent(const base::Context& ctx, const std::string& sessionID,
                                         const SessionEvent& event) = 0;
  // Receipts the delivered inputs of a boundary as accepted.
  virtual base::Error CommitBoundary(const base::Context& ctx, const std::string& sessionID,
                                     const std::string& boundaryID,
                                     const std::vector<Command>& commands,
                                     const std::vector<NativeReceipt>& receipts) = 0;
  // Commits the turn's report, its staged events and the outcome together.
  virtual base::Error CommitTerminal(const base::Context& ctx, ExecutionHandle& execution,
                                     const std::string& outcome,
                                     const workercore::Report& report) = 0;
  // Moves the execution to "succeeded", "failed" or "cancelled"; an absent handle
  // does nothing and succeeds.
  virtual base::Error Finish(const base::Context& ctx, ExecutionHandle& execution,
                             const std::string& outcome) = 0;
  // Records a boundary input's terminal receipt.
  virtual base::Error FinishBoundary(const base::Context& ctx, const std::string& sessionID,
                                     const std::string& boundaryID, const Command& command,
                                     const NativeReceipt& receipt,
                                     const std::string& stopReason) = 0;
  // Moves the execution to running; an absent handle does nothing and succeeds.
  virtual base::Error NativeStarted(const base::Context& ctx, ExecutionHandle& execution) = 0;
  // The commands addressed to this worker; outstanding journal work is replayed first.
  virtual base::Result<std::vector<Command>> Poll(
      const base::Context& ctx, const std::string& workerID,
      const std::vector<std::string>& liveSessionIDs) = 0;
  // Receipts the boundary's result and fetches its inputs.
  virtual base::Result<BoundaryPreparation> PrepareBoundary(
      const base::Context& ctx, const std::string& sessionID, const std::string& boundaryID,
      const workercore::Result& result, const std::vector<Command>& commands) = 0;
  // Releases the command's staged events to the event log.
  virtual base::Error PromoteTerminalEvents(const base::Context& ctx,
                                            const std::string& commandID) = 0;
  // Claims the commands' executions: exactly one handle per command, in order; an
  // absent handle for a command without execution identity, which is only receipted.
  virtual base::Result<std::vector<ExecutionHandle>> Receive(
      const base::Context& ctx, const std::string& workerID,
      const std::vector<Command>& commands) = 0;
  // Declares the execution's outcome unknown so the backend reconciles it; an absent
  // handle does nothing and succeeds.
  virtual base::Error RecoverUnknown(const base::Context& ctx, ExecutionHandle& execution) = 0;
  // Registers the worker and returns its id.
  virtual base::Result<std::string> Register(const base::Context& ctx,
                                             const Registration& registration) = 0;
  // Queues the report and sends it.
  virtual base::Error Report(const base::Context& ctx, const workercore::Report& report) = 0;
  // Numbers the event now and holds it for the command until committed or promoted.
  virtual base::Error StageTerminalEvent(const base::Context& ctx, const std::string& sessionID,
                                         const std::string& commandID,
                                         const SessionEvent& event) = 0;
};

}  // namespace workercore
