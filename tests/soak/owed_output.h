// Which of what the soak's agents emitted their worker owes the backend: what the worker
// must have read before the end of the agent's session, taken from the agents' own
// records. A stop's end owes what the agent emitted until it confirmed the interrupt (a
// codex that confirmed none, or an agent that read none, until the "stopped" answer); a
// SIGTERM owes what came before the signal. A kill -9 forgives only what the worker
// could not have journalled yet: it owes what came before a stop it had already
// answered, and everything the agent emitted before the furthest of its output that the
// killed worker had sent or left in its journal.
#pragma once

#include <cstddef>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "base/text/time.h"
#include "soak/agent_record.h"
#include "soak/soak_checker.h"
#include "soak/soak_plan.h"
#include "support/fake_backend/request_log.h"

namespace soak {

class OwedOutput {
 public:
  // `agents` as AgentRecordChecks holds them; `requests` the backend's log; `delivered`
  // the marks, by session, that the backend's events hold.
  OwedOutput(const Plan& plan, const std::vector<AgentRecord>& agents,
             const std::vector<Offer>& offers, const std::vector<WorkerLife>& lives,
             const std::vector<fakebackend::RecordedRequest>& requests,
             const std::map<std::string, std::set<std::string>>& delivered);

  // Whether the worker owes the backend what `agent` did in its entry `index`, had the
  // agent emitted it and had it gone out whole (AgentEntry::Sent).
  bool Owes(const AgentRecord& agent, std::size_t index) const;

 private:
  // How far an agent's output is owed: the entries before `Through`, and those emitted
  // before `Until`.
  struct Reach {
    std::size_t Through = 0;
    std::optional<base::Time> Until;
    bool Covers(const AgentEntry& entry, std::size_t index) const {
      return index < Through || (Until && entry.At < *Until);
    }
  };
  // What is owed of one agent: after a kill -9, what the killed life journalled or its
  // stop's answer owes (either); otherwise what came before the life's end and, if the
  // session had a stop, what that stop owes (both).
  struct AgentOwing {
    Reach Life;
    std::optional<Reach> Stop;
    bool Killed = false;
  };
  AgentOwing owing(const AgentRecord& agent) const;
  // What the session's stop owes of the agent, if the session had one; with `answeredBy`,
  // only a stop answered "stopped" before then counts.
  std::optional<Reach> stopReach(const AgentRecord& agent,
                                 std::optional<base::Time> answeredBy) const;
  // The entries before the furthest whose marks, the agent's alone, the killed life
  // sent or journalled.
  std::size_t journalledThrough(const AgentRecord& agent, const WorkerLife& life) const;
  // The first "stopped" report of the session at or after `from`.
  std::optional<base::Time> stoppedAnswer(const std::string& sessionID, base::Time from) const;

  const Plan& plan_;
  const std::vector<Offer>& offers_;
  const std::vector<WorkerLife>& lives_;
  const std::vector<fakebackend::RecordedRequest>& requests_;
  const std::map<std::string, std::set<std::string>>& delivered_;
  // By session and mark, the agents (by PID) that emitted it.
  std::map<std::string, std::map<std::string, std::set<pid_t>>> emitters_;
  std::map<pid_t, AgentOwing> owings_;
};

}  // namespace soak
