/*
 * Checks stops by replaying the fake backend's request log against the agents' own logged entries
 * and the plan's offers. stoppedAt finds the first "stopped" output report after a session's first
 * stop offer, and takenAt finds the last stop receipt before that answer. stopsFound then sorts
 * each agent alive at that receipt into Idle, Reached, Over or Unreached, and both
 * StopsReachTheirAgents and HowStopsWent read that sorting. InterruptedTurnsCancelled and
 * NothingRunsAfterTheStop read the backend's execution state and log directly. Every finding goes
 * through report_, and a worker life that ended inside the window being judged excuses it.
 */
#include "soak/stop_checks.h"

#include <algorithm>
#include <chrono>
#include <map>
#include <set>
#include <utility>

#include <nlohmann/json.hpp>

#include "soak/agent_record_checks.h"
#include "soak/anomaly_text.h"
#include "soak/command_answers.h"
#include "soak/reconciliation_check.h"
#include "support/fake_backend/json_members.h"

namespace soak {
namespace {

using nlohmann::json;

// When the session's first stop was offered.
std::optional<base::Time> firstStopOffered(int session, const std::vector<Offer>& offers) {
  // Starts empty, so a session with no stop offer yields nullopt. value_or(max) lets the first
  // match seed the minimum: stop offers at t=5 and then t=3 leave 3.
  std::optional<base::Time> first;
  for (const Offer& offer : offers)
    if (offer.Session == session && offer.Kind == StepKind::Stop)
      first = std::min(first.value_or(base::Time::max()), offer.OfferedAt);
  return first;
}

// Whether the plan ended a life of the worker between `from` and `to`.
bool workerEndedWithin(const std::vector<WorkerLife>& lives, base::Time from, base::Time to) {
  // Both ends are inclusive, so a signal at exactly `from` or `to` counts. A life whose Signalled
  // is empty never counts.
  return std::ranges::any_of(lives, [&](const WorkerLife& life) {
    return life.Signalled && *life.Signalled >= from && *life.Signalled <= to;
  });
}

// Whether the agent was gone by `at`: it ended (agent_record.h's EndsTheAgent), or the
// life of the worker it ran under ended (a killed worker's agents are killed with it).
bool goneBy(const AgentRecord& agent, base::Time at, const std::vector<WorkerLife>& lives) {
  // First way to be gone: some entry at or before `at` ends the agent. Entries after `at` are
  // ignored.
  if (std::ranges::any_of(agent.Entries, [at](const AgentEntry& entry) {
        return entry.At <= at && EndsTheAgent(entry);
      }))
    return true;
  // Entries must be non-empty here, since front() on an empty record is undefined. The first
  // entry's time stands for when the agent started.
  const base::Time started = agent.Entries.front().At;
  // Second way to be gone: a worker life that had started by the agent's start was signalled
  // between that start and `at`.
  return std::ranges::any_of(lives, [&](const WorkerLife& life) {
    return life.Started <= started && life.Signalled && *life.Signalled >= started &&
           *life.Signalled <= at;
  });
}

// The entry at which the agent first read an interrupt from `from` on, at or after
// `since`.
std::optional<std::size_t> interruptRead(const AgentRecord& agent, std::size_t from,
                                         base::Time since) {
  // Scans onward from `from`. A matching entry logged before `since` is passed over, so only an
  // interrupt read at or after `since` is returned.
  for (std::size_t index = from; index < agent.Entries.size(); ++index)
    if (agent.Entries[index].At >= since && ReadsInterrupt(agent.Entries[index])) return index;
  return std::nullopt;
}

}  // namespace

// plan_ and backend_ are held by reference, so both must outlive this object. The agent records
// and the report callback are moved in.
StopChecks::StopChecks(const Plan& plan, fakebackend::FakeBackendServer& backend,
                       std::vector<AgentRecord> agents, AnomalyReport report)
    : plan_(plan), backend_(backend), agents_(std::move(agents)), report_(std::move(report)) {}

std::optional<base::Time> StopChecks::stoppedAt(int session,
                                                const std::vector<Offer>& offers) const {
  // With no stop offered there is no answer to look for.
  const std::optional<base::Time> offered = firstStopOffered(session, offers);
  if (!offered) return std::nullopt;
  // Sessions is indexed by session number, and the path is built from that session's ID.
  const std::string path = "/worker/sessions/" + plan_.Sessions[session].ID + "/output";
  // Returns at the first matching request in the order All() gives, rather than at the smallest
  // ReceivedAt.
  for (const fakebackend::RecordedRequest& request : backend_.Log().All()) {
    // Requests before the first stop offer are ignored, as are other methods and other paths, so a
    // "stopped" sent before any stop existed never counts.
    if (request.ReceivedAt < *offered || request.Method != "POST" || request.Path != path) continue;
    const std::optional<json> body = fakebackend::ParseObject(request.Body);
    // A body that is not a JSON object, or whose status is anything else, is skipped.
    if (body && fakebackend::TextMember(*body, "status") == "stopped") return request.ReceivedAt;
  }
  return std::nullopt;
}

std::optional<base::Time> StopChecks::takenAt(int session, base::Time until,
                                              const std::vector<Offer>& offers) const {
  // Collects the receipt path of every stop command offered for the session. A session offered two
  // stops yields two paths.
  std::set<std::string> receipts;
  for (const Offer& offer : offers)
    if (offer.Session == session && offer.Kind == StepKind::Stop)
      receipts.insert("/worker/commands/" + offer.CommandID + "/receipt");
  std::optional<base::Time> last;
  // Keeps the receipt that comes last in log order at or before `until`. With receipts at t=2 and
  // t=4, until=5 gives 4 and until=3 gives 2.
  for (const fakebackend::RecordedRequest& request : backend_.Log().All())
    if (request.ReceivedAt <= until && receipts.contains(request.Path)) last = request.ReceivedAt;
  return last;
}

bool StopChecks::reachedBy(const AgentRecord& agent, base::Time until) const {
  // Agents that InterruptsBySignal marks can also be reached by logging the signal as ignored.
  const bool interruptsBySignal = InterruptsBySignal(agent.Program);
  // Ending the agent counts as reaching it only for those signal-interrupted agents, or when the
  // session's planned agent mode reads nothing.
  const bool closable =
      interruptsBySignal || std::ranges::any_of(plan_.Sessions, [&](const auto& s) {
        return s.ID == agent.Session && ReadsNothing(s.Agent.Mode);
      });
  return std::ranges::any_of(agent.Entries, [&](const AgentEntry& entry) {
    // Only entries at or before `until` count, so an interrupt read after the answer does not
    // reach the agent.
    if (entry.At > until) return false;
    if (ReadsInterrupt(entry)) return true;
    // The entry must have been read, and its text must be the signal name followed by exactly "
    // ignored".
    if (interruptsBySignal && entry.Read &&
        entry.Text == std::string(kInterruptSignal) + " ignored")
      return true;
    return closable && EndsTheAgent(entry);
  });
}

std::vector<StopChecks::StopFound> StopChecks::stopsFound(
    const std::vector<Offer>& offers, const std::vector<WorkerLife>& lives) const {
  std::vector<StopFound> found;
  // Sessions are visited by index, and the index is also what offers carry in Offer::Session.
  for (int session = 0; session < static_cast<int>(plan_.Sessions.size()); ++session) {
    const std::optional<base::Time> answered = stoppedAt(session, offers);
    if (!answered) continue;  // StopsAnswered says so.
    // The window runs from the last receipt before the answer, so it is as short as the log
    // allows.
    const std::optional<base::Time> taken = takenAt(session, *answered, offers);
    // A missing receipt excuses the whole session, and so does any worker life signalled within
    // [taken, answered].
    if (!taken || workerEndedWithin(lives, *taken, *answered)) continue;
    for (const AgentRecord& agent : agents_) {
      // Only this session's agents are judged, and only those that had started by the receipt and
      // were not already gone then.
      if (agent.Session != plan_.Sessions[session].ID || agent.Entries.front().At > *taken ||
          goneBy(agent, *taken, lives))
        continue;
      // Turn keeps its default, Unreached, unless one of the branches below applies.
      StopFound stop{.Agent = &agent, .Taken = *taken, .Answered = *answered};
      // Order matters here. A turn idle at the receipt is Idle even if the agent later read an
      // interrupt. Reached is tested before Over, so an agent that read the interrupt and then
      // finished counts as Reached.
      if (!TurnUnderWay(agent, *taken))
        stop.Turn = StopFound::Idle;
      else if (reachedBy(agent, *answered))
        stop.Turn = StopFound::Reached;
      // An agent that ended its turn by itself before any interrupt came had nothing left
      // to stop.
      else if (!TurnUnderWay(agent, *answered))
        stop.Turn = StopFound::Over;
      // Every judged agent is kept, not just the unreached ones, because HowStopsWent reports all
      // four outcomes.
      found.push_back(stop);
    }
  }
  return found;
}

void StopChecks::StopsReachTheirAgents(const std::vector<Offer>& offers,
                                       const std::vector<WorkerLife>& lives) const {
  // Only Unreached is an anomaly; Idle, Reached and Over all pass.
  for (const StopFound& stop : stopsFound(offers, lives))
    if (stop.Turn == StopFound::Unreached)
      report_("the stop of " + stop.Agent->Session + " was answered \"stopped\" " +
              Millis(stop.Answered - stop.Taken) +
              " after the worker took it while the turn of agent " +
              std::to_string(stop.Agent->PID) + " ran, and the agent read no interrupt before");
}

std::string StopChecks::HowStopsWent(const std::vector<Offer>& offers,
                                     const std::vector<WorkerLife>& lives) const {
  std::string text;
  // Adds one fragment per StopFound, so a session with two live agents appears twice.
  for (const StopFound& stop : stopsFound(offers, lives)) {
    // Indexed by the Found enumerator, so the array must keep the order Idle, Reached, Over,
    // Unreached.
    constexpr const char* kFound[] = {"its agent idle", "its agent's turn running",
                                      "its agent's turn over", "its agent's turn unreached"};
    text += " " + stop.Agent->Session + " found " + kFound[stop.Turn] + ";";
  }
  return text;
}

void StopChecks::InterruptedTurnsCancelled(const std::vector<Offer>& offers,
                                           const std::vector<WorkerLife>& lives) const {
  // One log snapshot serves the whole check, so requests logged while it runs are not seen.
  const std::vector<fakebackend::RecordedRequest> requests = backend_.Log().All();
  std::map<int, std::set<std::string>> cutBySession;  // The commands each stop cut.
  for (const Offer& offer : offers) {
    // Only offers that are not stops and were not superseded are judged.
    if (offer.Kind == StepKind::Stop || offer.Superseded) continue;
    const std::optional<base::Time> stopOffered = firstStopOffered(offer.Session, offers);
    std::optional<fakebackend::FakeExecution> execution =
        backend_.State().Executions().Get(offer.ExecutionID);
    // Skipped when the session had no stop offer, when the backend holds no such execution, or
    // when LeftToReconciliation holds for it.
    if (!stopOffered || !execution || LeftToReconciliation(*execution)) continue;
    const std::string& sessionID = plan_.Sessions[offer.Session].ID;
    const std::string prompt = PromptOf(plan_, offer, offers);
    // Gathers the answers that the session's agents gave to this prompt.
    const PromptAnswers answers = AnswersTo(agents_, sessionID, prompt);
    const AgentRecord* cut = nullptr;  // The agent that ended the turn for the interrupt.
    for (const AgentRecord& agent : agents_) {
      if (agent.Session != sessionID) continue;
      // took becomes the first entry that takes this prompt. If there is none, took equals the
      // size and the agent yields no interrupt below.
      std::size_t took = 0;
      while (took < agent.Entries.size() && !TakesPrompt(agent, took, prompt)) ++took;
      const std::optional<std::size_t> interrupt =
          took < agent.Entries.size() ? interruptRead(agent, took, *stopOffered) : std::nullopt;
      if (!interrupt) continue;
      // codex says whether its turn ended for the interrupt or was over before it; a
      // claude turn that gave its answer ended by itself, whenever the interrupt came.
      if (agent.Program == "FAKE_CODEX" && TurnEndStatus(agent, took) == "completed") continue;
      // An agent counts as having answered if an answer entry came before the interrupt, or, for
      // FAKE_CLAUDE, if it answered at any point.
      const bool answered = std::ranges::any_of(answers.Answers, [&](const auto& given) {
        return given.Agent == &agent && given.Entry &&
               (*given.Entry < *interrupt || agent.Program == "FAKE_CLAUDE");
      });
      // When several agents qualify, the last one in agents_ order is kept.
      if (!answered) cut = &agent;
    }
    // A prompt an agent of a later life of the worker answered is that one's.
    if (cut == nullptr || std::ranges::any_of(answers.Answers, [cut](const auto& given) {
          return given.Agent != cut && given.Entry;
        }))
      continue;
    // Recorded before the phase and response reports, so the stop-answer check below accepts this
    // command whatever those reports find.
    cutBySession[offer.Session].insert(offer.CommandID);
    const std::string what = sessionID + (offer.Kind == StepKind::Start ? " start " : " input ") +
                             offer.CommandID + " (" + Shown(prompt) + ")";
    const std::string commitPath =
        "/worker/session-executions/" + offer.ExecutionID + "/terminal-commit";
    // Looks up the first terminal commit for the execution in log order. Without one, the window
    // that can excuse a worker end runs up to the present moment.
    auto commit = std::ranges::find_if(
        requests, [&](const fakebackend::RecordedRequest& r) { return r.Path == commitPath; });
    const base::Time ended =
        commit == requests.end() ? std::chrono::system_clock::now() : commit->ReceivedAt;
    // A succeeded phase is reported even if a worker ended. Any other phase except cancelled is
    // excused if a worker life ended between the command's first offer and its end.
    if (execution->Phase == "succeeded") {
      report_(what + " succeeded, but its agent " + std::to_string(cut->PID) +
              " ended its turn only after it read the interrupt of its session's stop");
    } else if (execution->Phase != "cancelled" &&
               !workerEndedWithin(lives, FirstOffered(offer, offers), ended)) {
      report_(what + " ended " + execution->Phase + ", not cancelled, though its agent " +
              std::to_string(cut->PID) + " ended its turn for its session's stop");
    }
    // No commit, or a body that is not an object, leaves no final response to check.
    const std::optional<json> body =
        commit == requests.end() ? std::nullopt : fakebackend::ParseObject(commit->Body);
    // A non-empty final_response is reported whatever the phase was.
    if (body && !fakebackend::TextMember(*body, "final_response").empty())
      report_(what + " was committed with the final response " +
              Shown(fakebackend::TextMember(*body, "final_response")) +
              ", though its agent ended its turn for its session's stop");
  }
  // The stop's answer names the command it cut, or an input typed into that turn (an
  // agent that queues it takes it only once the interrupted turn is over).
  for (const auto& [session, cut] : cutBySession) {
    // answered is empty when no "stopped" report came. The lambda then matches nothing, and the
    // session is skipped.
    const std::optional<base::Time> answered = stoppedAt(session, offers);
    const std::string path = "/worker/sessions/" + plan_.Sessions[session].ID + "/output";
    // Matches the output request at exactly the time stoppedAt returned on this path, which is the
    // request stoppedAt chose.
    auto report = std::ranges::find_if(requests, [&](const fakebackend::RecordedRequest& r) {
      return answered && r.ReceivedAt == *answered && r.Path == path;
    });
    // The value() call has a value: every session in cutBySession passed the stopOffered test
    // above. *answered is set because the report was found.
    if (report == requests.end() ||
        workerEndedWithin(lives, firstStopOffered(session, offers).value(), *answered))
      continue;
    const std::optional<json> body = fakebackend::ParseObject(report->Body);
    // A missing or non-object body names the empty command, which then passes only if it matches
    // the typed-input case.
    const std::string named = body ? fakebackend::TextMember(*body, "command_id") : "";
    // Passes when the answer names any cut command, or an input typed into the cut turn. The
    // message cites only the smallest cut command ID in the set's order.
    if (!cut.contains(named) && !typedIntoTheCutTurn(session, named, offers, requests))
      report_("the stop of " + plan_.Sessions[session].ID + " was answered for the command " +
              Shown(named) + ", not for one whose turn it cut (" + *cut.begin() + ")");
  }
}

bool StopChecks::typedIntoTheCutTurn(
    int session, const std::string& command, const std::vector<Offer>& offers,
    const std::vector<fakebackend::RecordedRequest>& requests) const {
  // Takes the first input offer of the session with this command ID. Starts and stops never match.
  auto offer = std::ranges::find_if(offers, [&](const Offer& each) {
    return each.Session == session && each.Kind == StepKind::Input && each.CommandID == command;
  });
  const std::optional<base::Time> stopOffered = firstStopOffered(session, offers);
  if (offer == offers.end() || !stopOffered) return false;
  const std::optional<fakebackend::FakeExecution> execution =
      backend_.State().Executions().Get(offer->ExecutionID);
  const std::string started =
      "/worker/session-executions/" + offer->ExecutionID + "/native-started";
  // True only when the execution ended cancelled and the backend received its native-started
  // report strictly before the first stop offer.
  return execution && execution->Phase == "cancelled" &&
         std::ranges::any_of(requests, [&](const fakebackend::RecordedRequest& request) {
           return request.Path == started && request.ReceivedAt < *stopOffered;
         });
}

void StopChecks::NothingRunsAfterTheStop(const std::vector<Offer>& offers) const {
  for (int session = 0; session < static_cast<int>(plan_.Sessions.size()); ++session) {
    // A session whose stop was never answered has nothing to check.
    const std::optional<base::Time> answered = stoppedAt(session, offers);
    if (!answered) continue;
    const SessionPlan& plan = plan_.Sessions[session];
    for (const AgentRecord& agent : agents_) {
      if (agent.Session != plan.ID) continue;
      // An agent whose first entry came after the answer is reported once for starting, and its
      // prompts are not checked as well.
      if (agent.Entries.front().At > *answered) {
        report_("agent " + std::to_string(agent.PID) + " of " + plan.ID + " started " +
                Millis(agent.Entries.front().At - *answered) +
                " after its session's stop was answered");
        continue;
      }
      // Entry 0 is at or before the answer here, because later starts were handled above, so
      // starting at 1 skips nothing that would count.
      for (std::size_t index = 1; index < agent.Entries.size(); ++index) {
        if (agent.Entries[index].At <= *answered) continue;
        // The bound is inclusive, so Inputs=2 tries the prompts 0, 1 and 2.
        for (int input = 0; input <= plan.Inputs; ++input) {
          if (!TakesPrompt(agent, index, PromptText(plan, input))) continue;
          report_("agent " + std::to_string(agent.PID) + " of " + plan.ID + " took the prompt " +
                  Shown(PromptText(plan, input)) + " " +
                  Millis(agent.Entries[index].At - *answered) +
                  " after its session's stop was answered");
          // Moving index to the last entry and breaking ends both loops once ++index runs, so each
          // agent is reported at most once.
          index = agent.Entries.size() - 1;
          break;
        }
      }
    }
  }
  for (const Offer& offer : offers) {
    // Judged only if it is not a stop, was not superseded, and its session had a stop that it was
    // first offered at or after.
    const std::optional<base::Time> stopOffered = firstStopOffered(offer.Session, offers);
    if (offer.Kind == StepKind::Stop || offer.Superseded || !stopOffered ||
        FirstOffered(offer, offers) < *stopOffered)
      continue;
    std::optional<fakebackend::FakeExecution> execution =
        backend_.State().Executions().Get(offer.ExecutionID);
    // Only a succeeded phase is reported; any other phase, or a missing execution, passes.
    if (execution && execution->Phase == "succeeded")
      report_(plan_.Sessions[offer.Session].ID + " input " + offer.CommandID +
              ", offered after its session's stop, succeeded");
  }
}

}  // namespace soak
