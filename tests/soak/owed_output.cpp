#include "soak/owed_output.h"

#include <signal.h>

#include <algorithm>

#include <nlohmann/json.hpp>

#include "soak/command_answers.h"
#include "support/fake_backend/json_members.h"

namespace soak {
namespace {

using nlohmann::json;

// Whether the agent ended a turn with what it emitted (codex's "turn/completed").
bool endsTurn(const AgentEntry& entry) {
  return !entry.Read && entry.Sent && entry.Text.find("\"turn/completed\"") != std::string::npos;
}

}  // namespace

OwedOutput::OwedOutput(const Plan& plan, const std::vector<AgentRecord>& agents,
                       const std::vector<Offer>& offers, const std::vector<WorkerLife>& lives,
                       const std::vector<fakebackend::RecordedRequest>& requests,
                       const std::map<std::string, std::set<std::string>>& delivered)
    : plan_(plan), offers_(offers), lives_(lives), requests_(requests), delivered_(delivered) {
  for (const AgentRecord& agent : agents)
    for (const AgentEntry& entry : agent.Entries)
      if (!entry.Read)
        for (const std::string& mark : Marks(entry.Text, agent.Session))
          emitters_[agent.Session][mark].insert(agent.PID);
  for (const AgentRecord& agent : agents) owings_[agent.PID] = owing(agent);
}

bool OwedOutput::Owes(const AgentRecord& agent, std::size_t index) const {
  auto found = owings_.find(agent.PID);
  if (found == owings_.end()) return false;
  const AgentOwing& owed = found->second;
  const AgentEntry& entry = agent.Entries[index];
  const bool byStop = owed.Stop && owed.Stop->Covers(entry, index);
  if (owed.Killed) return owed.Life.Covers(entry, index) || byStop;
  return owed.Life.Covers(entry, index) && (!owed.Stop || byStop);
}

OwedOutput::AgentOwing OwedOutput::owing(const AgentRecord& agent) const {
  auto written = std::find_if(agent.Entries.begin(), agent.Entries.end(),
                              [](const AgentEntry& entry) { return !entry.Read; });
  if (written == agent.Entries.end()) return {};
  // The worker life the agent ran in: its agents end with it.
  auto life = std::find_if(lives_.begin(), lives_.end(), [&](const WorkerLife& each) {
    return each.Started <= written->At && written->At <= each.Ended.value_or(base::Time::max());
  });
  if (life == lives_.end()) return {};
  const base::Time end = life->Signalled.value_or(base::Time::max());
  if (life->Signal == SIGKILL)
    return {.Life = {.Through = journalledThrough(agent, *life), .Until = std::nullopt},
            .Stop = stopReach(agent, end),
            .Killed = true};
  return {.Life = {.Through = 0, .Until = end},
          .Stop = stopReach(agent, std::nullopt),
          .Killed = false};
}

std::optional<OwedOutput::Reach> OwedOutput::stopReach(const AgentRecord& agent,
                                                       std::optional<base::Time> answeredBy) const {
  std::optional<base::Time> offered;
  for (const Offer& offer : offers_)
    if (offer.Kind == StepKind::Stop && plan_.Sessions[offer.Session].ID == agent.Session)
      offered = std::min(offered.value_or(base::Time::max()), offer.OfferedAt);
  if (!offered) return std::nullopt;
  const std::optional<base::Time> answered = stoppedAnswer(agent.Session, *offered);
  if (answeredBy && (!answered || *answered >= *answeredBy)) return std::nullopt;
  // What the agent emitted until it confirmed the interrupt (the items it had under way
  // included). A codex that read the interrupt and confirmed none is closed once the
  // stop's grace is over (or a SIGTERM cut it), which ends its group, and its driver
  // reads what it wrote to the end before the stop is answered: what it emitted until
  // that answer, or until the end of the worker's life that never answered. Of the other
  // agents, whose records do not tell their confirmation, what came before the interrupt.
  const std::vector<AgentEntry>& entries = agent.Entries;
  for (std::size_t index = 0; index < entries.size(); ++index) {
    if (!ReadsInterrupt(entries[index])) continue;
    for (std::size_t after = index + 1; after < entries.size(); ++after)
      if (endsTurn(entries[after])) return Reach{.Through = after + 1, .Until = *offered};
    if (agent.Program == "FAKE_CODEX")
      return Reach{.Through = index, .Until = answered.value_or(base::Time::max())};
    return Reach{.Through = index, .Until = *offered};
  }
  // An agent that read no interrupt (its turn was over, or it reads nothing) owes what it
  // emitted before the stop was answered.
  return Reach{.Through = 0, .Until = answered.value_or(*offered)};
}

std::size_t OwedOutput::journalledThrough(const AgentRecord& agent, const WorkerLife& life) const {
  static const std::set<std::string> kNone;
  auto journalled = life.Journalled.find(agent.Session);
  auto delivered = delivered_.find(agent.Session);
  const std::set<std::string>& inJournal =
      journalled == life.Journalled.end() ? kNone : journalled->second;
  const std::set<std::string>& atBackend =
      delivered == delivered_.end() ? kNone : delivered->second;
  auto emitters = emitters_.find(agent.Session);
  if (emitters == emitters_.end()) return 0;
  std::size_t through = 0;
  for (std::size_t index = 0; index < agent.Entries.size(); ++index) {
    const AgentEntry& entry = agent.Entries[index];
    if (entry.Read) continue;
    for (const std::string& mark : Marks(entry.Text, agent.Session)) {
      // A mark that another agent of the session emitted too may be that one's.
      if (emitters->second.at(mark).size() != 1) continue;
      if (inJournal.contains(mark) || atBackend.contains(mark)) through = index + 1;
    }
  }
  return through;
}

std::optional<base::Time> OwedOutput::stoppedAnswer(const std::string& sessionID,
                                                    base::Time from) const {
  const std::string path = "/worker/sessions/" + sessionID + "/output";
  for (const fakebackend::RecordedRequest& request : requests_) {
    if (request.ReceivedAt < from || request.Method != "POST" || request.Path != path) continue;
    const std::optional<json> body = fakebackend::ParseObject(request.Body);
    if (body && fakebackend::TextMember(*body, "status") == "stopped") return request.ReceivedAt;
  }
  return std::nullopt;
}

}  // namespace soak
