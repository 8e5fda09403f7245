// What a stop must do, checked against what the fake agents logged they read and did
// (agent_record.h), never against the worker's account of itself. A stop that finds its
// agent's turn running asks the agent to interrupt it: the agent reads the interrupt
// before the stop is answered "stopped" (an agent that reads no input may be closed
// instead). A command whose turn the agent ended after it read that interrupt (in
// whatever shape its protocol allows) ends "cancelled", with no final response: only the
// agent's own word that it ended the turn by itself lets it end as it did (codex's turn
// "completed", a claude result that answered it, an answer before the interrupt), which
// the other checks hold to its answer. Once the stop is
// answered, no agent of the session starts or takes a prompt, and no input offered after
// the stop succeeds. (That the agents of a stopped session are gone within the stop's
// bound of its answer is the driver's to watch, as the run goes.)
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "soak/agent_record.h"
#include "soak/soak_checker.h"
#include "soak/soak_plan.h"
#include "support/fake_backend/fake_backend_server.h"

namespace soak {

class StopChecks {
 public:
  StopChecks(const Plan& plan, fakebackend::FakeBackendServer& backend,
             std::vector<AgentRecord> agents, AnomalyReport report);

  // Each agent whose turn was under way when the worker took its session's stop (the
  // stop's receipt) read the interrupt before the stop was answered, or ended that turn
  // by itself first; an agent that reads no input may have been closed instead (a
  // signal, the end of its input or its exit). A worker that ended meanwhile is excused.
  void StopsReachTheirAgents(const std::vector<Offer>& offers,
                             const std::vector<WorkerLife>& lives) const;
  // Each command whose prompt its agent took, and whose turn that agent ended only after
  // it read the interrupt of its session's stop, never succeeded: it ended "cancelled"
  // (unless a worker's end came first) and was committed with no final response.
  void InterruptedTurnsCancelled(const std::vector<Offer>& offers,
                                 const std::vector<WorkerLife>& lives) const;
  // Once a session's stop was answered, none of its agents starts or takes one of its
  // prompts, and no command first offered after its stop succeeds.
  void NothingRunsAfterTheStop(const std::vector<Offer>& offers) const;

  // What each stop answered in a life of the worker that lived on found of its session's
  // agents, for the run's account: " s1 found its agent's turn running; s2 found its
  // agent idle;".
  std::string HowStopsWent(const std::vector<Offer>& offers,
                           const std::vector<WorkerLife>& lives) const;

 private:
  // What a stop found of one agent that lived when the worker took it.
  struct StopFound {
    const AgentRecord* Agent = nullptr;
    base::Time Taken{};     // The stop's receipt.
    base::Time Answered{};  // Its first "stopped" answer.
    // Its turn: none under way; under way and reached by the stop (its interrupt, or for
    // an agent that reads nothing its close); ended by itself before the answer; or
    // under way and never reached.
    enum Found { Idle, Reached, Over, Unreached } Turn = Unreached;
  };
  // Each stop answered in a worker's life that lived on, for each agent of its session
  // that lived when the worker took it.
  std::vector<StopFound> stopsFound(const std::vector<Offer>& offers,
                                    const std::vector<WorkerLife>& lives) const;
  // When the session's stop was first answered "stopped", after its first offer.
  std::optional<base::Time> stoppedAt(int session, const std::vector<Offer>& offers) const;
  // The last receipt of any of the session's stops before `until`.
  std::optional<base::Time> takenAt(int session, base::Time until,
                                    const std::vector<Offer>& offers) const;
  // Whether the agent read its session's stop in a way that reached it before `until`:
  // its interrupt (an ignored SIGINT too, for an agent whose interrupt it is), or, for an
  // agent that reads no input, anything that ends it.
  bool reachedBy(const AgentRecord& agent, base::Time until) const;
  // Whether `command` is an input of the session that its agent began before the stop
  // was first offered (typed into the turn the stop cut) and that ended cancelled.
  bool typedIntoTheCutTurn(int session, const std::string& command,
                           const std::vector<Offer>& offers,
                           const std::vector<fakebackend::RecordedRequest>& requests) const;

  const Plan& plan_;
  fakebackend::FakeBackendServer& backend_;
  std::vector<AgentRecord> agents_;
  AnomalyReport report_;
};

}  // namespace soak
