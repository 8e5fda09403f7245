// The soak's checks against what the agents really did (agent_record.h), not what the
// worker says of itself: each session's events hold what its agents emitted, once and
// in the order emitted; an input ends "succeeded" only with the answer its agent gave
// after reading it, and "failed" or "cancelled" only with a cause the plan or the agent
// explains.
#pragma once

#include <vector>

#include "soak/agent_record.h"
#include "soak/soak_checker.h"
#include "soak/soak_plan.h"
#include "support/fake_backend/fake_backend_server.h"

namespace soak {

class AgentRecordChecks {
 public:
  AgentRecordChecks(const Plan& plan, fakebackend::FakeBackendServer& backend,
                    std::vector<AgentRecord> agents, AnomalyReport report);

  // Each mark an agent emitted (agent_record.h's Marks) is in its session's events no
  // more often than the agents emitted it, the marks emitted once in the order emitted,
  // and none that no agent of the session emitted. What an agent emitted before its
  // session's end (its stop offered, or the interrupt confirmed when the agent did, its
  // worker told to end) and the worker publishes
  // (codex's items, every agent's final answers) reached the backend; a worker killed
  // outright owes nothing of what its agents emitted.
  void EventsAsEmitted(const std::vector<Offer>& offers,
                       const std::vector<WorkerLife>& lives) const;
  // Each event that names a command (a user's message, its prompt) holds that command's
  // prompt, and each user's message names its command.
  void PromptsKeepTheirCommands(const std::vector<Offer>& offers) const;
  // A start or input that succeeded was read by its session's agent, and its final
  // response ends with the first answer that agent gave after reading it; one that
  // failed or was cancelled has a cause: its session's stop, an end of the worker, a
  // backend fault on its session's or execution's routes while it ran, or an agent that
  // does not answer every turn. One left to the backend's reconciliation has a kill of
  // the worker or a fault on its claim or native start before the worker asked for it to
  // explain it, and none is asked for once its terminal commit reached the backend.
  void CommandsEndAsTheAgentsDid(const std::vector<Offer>& offers,
                                 const std::vector<WorkerLife>& lives) const;

 private:
  // When the session's agent ran, its writes must all reach the backend up to this
  // time; nullopt: none need (its worker was killed).
  std::optional<base::Time> owedUntil(const AgentRecord& agent, const std::vector<Offer>& offers,
                                      const std::vector<WorkerLife>& lives) const;
  // What explains that a command ended without success, empty when nothing does.
  std::string causeOfFailure(const Offer& offer, base::Time ended, const std::vector<Offer>& offers,
                             const std::vector<WorkerLife>& lives) const;
  // What explains that a command was left to the backend's reconciliation (its worker
  // cannot tell whether its claim or native start landed), empty when nothing does: a
  // kill of the worker after it was offered, or a fault on its session's claims or its
  // execution's native start, before the worker asked for the reconciliation.
  std::string causeOfUnknownOutcome(const Offer& offer, const std::vector<Offer>& offers,
                                    const std::vector<WorkerLife>& lives) const;
  // A backend fault from `from` to `to` on a route of the command's session, execution
  // or command, empty when none struck.
  std::string faultOnRoutesOf(const Offer& offer, base::Time from, base::Time to) const;
  // When the command was first offered (it may have been offered again since).
  static base::Time firstOffered(const Offer& offer, const std::vector<Offer>& offers);
  // The text the command gives its agent: "<session> prompt", "<session> input 2 ".
  std::string promptOf(const Offer& offer, const std::vector<Offer>& offers) const;
  // `answer`: the final response committed; nullopt when it ended without a commit.
  void checkSucceeded(const Offer& offer, const std::vector<Offer>& offers,
                      const std::optional<std::string>& answer) const;

  const Plan& plan_;
  fakebackend::FakeBackendServer& backend_;
  std::vector<AgentRecord> agents_;
  AnomalyReport report_;
};

// The text of input `index` (1 for the first) of session `sessionID`, before padding.
std::string InputText(std::string_view sessionID, int index);

}  // namespace soak
