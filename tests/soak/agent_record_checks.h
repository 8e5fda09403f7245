// The soak's checks against what the agents really did (agent_record.h), not what the
// worker says of itself: each session's events hold what its agents emitted, once and
// in the order emitted; an input ends "succeeded" only with exactly the answer its agent
// gave after reading it, never "failed" or "cancelled" once its agent answered it, and
// otherwise only with a cause the plan or the agent explains.
#pragma once

#include <map>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "soak/agent_record.h"
#include "soak/owed_output.h"
#include "soak/soak_checker.h"
#include "soak/soak_plan.h"
#include "support/fake_backend/fake_backend_server.h"

namespace soak {

class AgentRecordChecks {
 public:
  AgentRecordChecks(const Plan& plan, fakebackend::FakeBackendServer& backend,
                    std::vector<AgentRecord> agents, AnomalyReport report);

  // Each mark an agent emitted (agent_record.h's Marks) is in its session's events no
  // more often than the agents emitted it, in the order emitted, and none that no agent
  // of the session emitted. What the worker owes of an agent's output (owed_output.h)
  // and publishes (codex's items, every agent's final answers) reached the backend.
  void EventsAsEmitted(const std::vector<Offer>& offers,
                       const std::vector<WorkerLife>& lives) const;
  // Each event that names a command (a user's message, its prompt) holds that command's
  // prompt, each user's message names its command, and no command's message is shown
  // twice.
  void PromptsKeepTheirCommands(const std::vector<Offer>& offers) const;
  // A start or input that succeeded was read by its session's agent, and its final
  // response is exactly the answer that agent gave it (command_answers.h). One that
  // failed or was cancelled was not answered by its agent before the end of its session
  // (a turn its agent completed with the answer is the command's, whatever came after),
  // and has a cause: its session's stop, an end of the worker, a backend fault on its
  // session's or execution's routes while it ran, or an agent that does not answer every
  // turn. One left to the backend's reconciliation has a kill of the worker or a fault on
  // its claim or native start before the worker asked for it to explain it, and none is
  // asked for once its terminal commit reached the backend.
  void CommandsEndAsTheAgentsDid(const std::vector<Offer>& offers,
                                 const std::vector<WorkerLife>& lives) const;

 private:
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
  // `answer`: the final response committed; nullopt when it ended without a commit.
  void checkSucceeded(const Offer& offer, const std::vector<Offer>& offers,
                      const std::optional<std::string>& answer) const;
  // The answer its agent completed the command's turn with before the end of its session
  // (what the worker owes of the agent's output), if any.
  std::optional<std::string> answeredBeforeItsEnd(const Offer& offer,
                                                  const std::vector<Offer>& offers,
                                                  const OwedOutput& owed) const;
  // The marks, by session, that the backend's events hold.
  std::map<std::string, std::set<std::string>> deliveredMarks() const;

  const Plan& plan_;
  fakebackend::FakeBackendServer& backend_;
  std::vector<AgentRecord> agents_;
  AnomalyReport report_;
};

// The prompt the command gives its agent (PromptText), its inputs counted in the order
// they were first offered.
std::string PromptOf(const Plan& plan, const Offer& offer, const std::vector<Offer>& offers);

}  // namespace soak
