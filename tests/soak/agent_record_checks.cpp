/*
 * Checks what the backend recorded against what the fake agents logged, and passes each mismatch
 * as one line of text to `report_`. The constructor sorts `agents_` by program and start index,
 * and that order numbers the emissions that `EventsAsEmitted` compares with the marks found in
 * each session's events. `OwedOutput`, built from the same backend log and delivered marks,
 * decides which emissions had to reach the backend. `PromptsKeepTheirCommands` matches events that
 * name a command against the prompt `PromptOf` computes. `CommandsEndAsTheAgentsDid` walks each
 * offered execution and hands it to `checkSucceeded`, `answeredBeforeItsEnd`, `causeOfFailure`
 * (with `faultOnRoutesOf`) or `causeOfUnknownOutcome`; all of these only read the backend's state,
 * log and fault hits.
 */
#include "soak/agent_record_checks.h"

#include <algorithm>
#include <map>
#include <optional>
#include <utility>

#include <nlohmann/json.hpp>

#include "base/text/strings.h"
#include "soak/anomaly_text.h"
#include "soak/command_answers.h"
#include "soak/reconciliation_check.h"
#include "support/fake_backend/json_members.h"

namespace soak {
namespace {

using nlohmann::json;

// Whether the worker makes events of this mark: of codex's items each, of the other
// agents' output only each turn's final answer.
bool published(const AgentRecord& agent, const std::string& mark) {
  // The program name must match exactly; every other program, known or not, publishes only the
  // marks that `IsAnswerMark` accepts.
  return agent.Program == "FAKE_CODEX" || IsAnswerMark(mark);
}

// A mark as an agent emitted it: its place among all that the session's agents
// emitted, and whether the worker owes its delivery.
struct Emission {
  // Counts across every agent of the session in `agents_` order, then entry order, so one agent's
  // later lines can come before another agent's earlier ones.
  std::size_t Order = 0;
  // Set only when the mark is published, its entry was sent, and `OwedOutput` says the worker owes
  // that entry.
  bool Owed = false;
};

// A mark in the session's events, with the event's number.
struct Delivery {
  std::string Mark;
  std::int64_t Sequence = 0;
};

// One `Delivery` per distinct mark per event. The same mark in two events gives two deliveries, so
// repeats across events are still counted.
std::vector<Delivery> deliveries(const std::vector<json>& events, const std::string& sessionID) {
  std::vector<Delivery> found;
  for (const json& event : events) {
    // An event without `session_seq` reports sequence 0.
    const std::int64_t sequence = event.value("session_seq", std::int64_t{0});
    // Scans the whole serialized event, so a mark anywhere in it counts, payload included.
    std::vector<std::string> marks = Marks(event.dump(), sessionID);
    // An event may carry its text twice (as text and as the line it came from).
    std::vector<std::string> once;
    // Drops repeats but keeps first-appearance order, which the order check later depends on.
    for (std::string& mark : marks)
      if (std::find(once.begin(), once.end(), mark) == once.end()) once.push_back(std::move(mark));
    for (std::string& mark : once) found.push_back({std::move(mark), sequence});
  }
  return found;
}

// Whether a session's agent gave `response`, which holds none of the soak's marks (no
// turn's answer), only after it read an interrupt: its answer to that interrupt.
bool answersAnInterrupt(const std::vector<AgentRecord>& agents, std::string_view sessionID,
                        std::string_view response) {
  const std::string_view text = base::TrimSpace(response);
  // A blank response, or one holding a mark, is never treated as an interrupt's answer.
  if (text.empty() || !Marks(text, sessionID).empty()) return false;
  // The first unread entry, in `agents_` order, that contains the text decides the result: true
  // only if that agent had read an interrupt at or before that entry.
  for (const AgentRecord& agent : agents) {
    if (agent.Session != sessionID) continue;
    bool interrupted = false;
    for (const AgentEntry& entry : agent.Entries) {
      interrupted = interrupted || ReadsInterrupt(entry);
      if (!entry.Read && entry.Text.find(text) != std::string::npos) return interrupted;
    }
  }
  return false;
}

}  // namespace

std::string PromptOf(const Plan& plan, const Offer& offer, const std::vector<Offer>& offers) {
  // `offer.Session` indexes `plan.Sessions` without a bounds check, so it must be in range.
  const SessionPlan& session = plan.Sessions[offer.Session];
  if (offer.Kind == StepKind::Start) return PromptText(session, 0);
  std::vector<std::string> inputs;  // The session's inputs, in the order first offered.
  for (const Offer& each : offers)
    if (each.Session == offer.Session && each.Kind == StepKind::Input &&
        std::find(inputs.begin(), inputs.end(), each.CommandID) == inputs.end())
      inputs.push_back(each.CommandID);
  // Example: a session offered Input A, Input B, then A again gives inputs [A, B], so B maps to
  // `PromptText(session, 2)`. Repeating an offer does not shift the numbering.
  const auto index = std::find(inputs.begin(), inputs.end(), offer.CommandID) - inputs.begin();
  return PromptText(session, static_cast<int>(index) + 1);
}

AgentRecordChecks::AgentRecordChecks(const Plan& plan, fakebackend::FakeBackendServer& backend,
                                     std::vector<AgentRecord> agents, AnomalyReport report)
    : plan_(plan), backend_(backend), agents_(std::move(agents)), report_(std::move(report)) {
  // A stable sort, so agents with the same program and start index keep the order they were given
  // in.
  std::stable_sort(agents_.begin(), agents_.end(), [](const auto& a, const auto& b) {
    return std::tie(a.Program, a.StartIndex) < std::tie(b.Program, b.StartIndex);
  });
}

// A session whose events hold no mark gets no key in the map.
std::map<std::string, std::set<std::string>> AgentRecordChecks::deliveredMarks() const {
  std::map<std::string, std::set<std::string>> marks;
  for (const SessionPlan& session : plan_.Sessions)
    for (const Delivery& delivery :
         deliveries(backend_.State().Events().Events(session.ID), session.ID))
      marks[session.ID].insert(delivery.Mark);
  return marks;
}

void AgentRecordChecks::EventsAsEmitted(const std::vector<Offer>& offers,
                                        const std::vector<WorkerLife>& lives) const {
  // Reads the request log once so that `OwedOutput` and the checks below see the same snapshot.
  const std::vector<fakebackend::RecordedRequest> requests = backend_.Log().All();
  const std::map<std::string, std::set<std::string>> atBackend = deliveredMarks();
  const OwedOutput owing(plan_, agents_, offers, lives, requests, atBackend);
  for (const SessionPlan& session : plan_.Sessions) {
    std::map<std::string, std::vector<Emission>> emitted;
    // Restarts for each session; `Order` is compared only within one session.
    std::size_t order = 0;
    for (const AgentRecord& agent : agents_) {
      if (agent.Session != session.ID) continue;
      for (std::size_t index = 0; index < agent.Entries.size(); ++index) {
        const AgentEntry& entry = agent.Entries[index];
        // Read entries are what the agent was given, not what it emitted.
        if (entry.Read) continue;
        for (const std::string& mark : Marks(entry.Text, session.ID))
          emitted[mark].push_back(
              {order++, published(agent, mark) && entry.Sent && owing.Owes(agent, index)});
      }
    }
    // Kept in the order the backend returns the events, which the order check below walks.
    const std::vector<Delivery> sent =
        deliveries(backend_.State().Events().Events(session.ID), session.ID);
    std::map<std::string, std::vector<std::int64_t>> delivered;
    for (const Delivery& delivery : sent) delivered[delivery.Mark].push_back(delivery.Sequence);

    // Also fires for marks no agent of the session emitted (`times` is 0). Example: a mark emitted
    // twice but found in events 4, 7 and 9 is reported as being in 3 events (4 7 9), emitted 2
    // times.
    for (const auto& [mark, sequences] : delivered) {
      auto emissions = emitted.find(mark);
      const std::size_t times = emissions == emitted.end() ? 0 : emissions->second.size();
      if (sequences.size() <= times) continue;
      std::string numbers;
      // `sequences` is never empty here, so `substr(1)` only drops the leading space.
      for (std::int64_t sequence : sequences) numbers += " " + std::to_string(sequence);
      report_(session.ID + ": " + Shown(mark) + " is in " + std::to_string(sequences.size()) +
              " events (" + numbers.substr(1) + "), its agents emitted it " +
              std::to_string(times) + " times");
    }

    int missing = 0;
    int owedTotal = 0;
    std::string first;
    // Map order is by mark text, so `first` is the alphabetically first mark with a shortfall, not
    // the earliest one emitted.
    for (const auto& [mark, emissions] : emitted) {
      const auto owed = std::count_if(emissions.begin(), emissions.end(),
                                      [](const Emission& emission) { return emission.Owed; });
      owedTotal += static_cast<int>(owed);
      // `operator[]` inserts empty vectors for marks never delivered. The order check below only
      // looks up marks taken from `sent`, so these empty entries do not affect it.
      const auto kept = static_cast<std::ptrdiff_t>(delivered[mark].size());
      if (kept >= owed) continue;
      if (missing == 0) first = mark;
      // Example: a mark owed 3 times but delivered once adds 2. Extra deliveries of one mark never
      // offset a shortfall of another.
      missing += static_cast<int>(owed - kept);
    }
    if (missing > 0)
      report_(session.ID + ": " + std::to_string(missing) + " of the " + std::to_string(owedTotal) +
              " marks its agents emitted before the session's end never reached the backend "
              "(the first " +
              Shown(first) + ")");

    // Every delivered mark keeps the order its agents emitted it in: each delivery, in
    // the events' order, takes the first emission of its mark after the one the delivery
    // before it took. A mark delivered more often than emitted is reported above.
    std::optional<std::pair<Emission, Delivery>> last;
    for (const Delivery& delivery : sent) {
      auto emissions = emitted.find(delivery.Mark);
      // Skips marks that were never emitted or were over-delivered; both were already reported
      // above.
      if (emissions == emitted.end() || delivered[delivery.Mark].size() > emissions->second.size())
        continue;
      // Before the first match, `last` is empty and any emission qualifies. `emitted` vectors are
      // never empty, so `next` can only reach the end once `last` is set.
      auto next = std::find_if(
          emissions->second.begin(), emissions->second.end(),
          [&](const Emission& emission) { return !last || emission.Order > last->first.Order; });
      // Example: A emitted at order 0 and B at order 1, but B's event comes first. B takes order
      // 1, A then needs an order above 1, finds none, and is reported against B's event.
      if (next == emissions->second.end()) {
        report_(session.ID + ": event " + std::to_string(delivery.Sequence) + " holds " +
                Shown(delivery.Mark) + ", which its agents emitted only before " +
                Shown(last->second.Mark) + " of event " + std::to_string(last->second.Sequence));
        // Only the first break in order is reported for each session.
        break;
      }
      last = {*next, delivery};
    }
  }
}

void AgentRecordChecks::PromptsKeepTheirCommands(const std::vector<Offer>& offers) const {
  std::map<std::string, std::string> prompts;  // By command id.
  for (const Offer& offer : offers)
    if (offer.Kind != StepKind::Stop) prompts[offer.CommandID] = PromptOf(plan_, offer, offers);
  for (const SessionPlan& session : plan_.Sessions) {
    std::map<std::string, std::vector<std::int64_t>> shownAt;  // By command, its messages.
    for (const json& event : backend_.State().Events().Events(session.ID)) {
      const std::string type = event.value("event_type", "");
      const json payload = event.value("payload", json::object());
      // A payload that is not an object counts as naming no command.
      const std::string command =
          payload.is_object() ? payload.value("client_command_id", "") : std::string();
      // Checks every `user_message`, and any other event that carries a command id.
      if (type != "user_message" && command.empty()) continue;
      auto prompt = prompts.find(command);
      const std::string text = event.value("text", "");
      const std::int64_t sequence = event.value("session_seq", std::int64_t{0});
      // A prefix match, so text after the prompt is allowed. A `user_message` with no command or
      // an unknown one fails, and so does any other event type that names a command.
      if (type == "user_message" && prompt != prompts.end() && text.starts_with(prompt->second)) {
        shownAt[command].push_back(sequence);
        continue;
      }
      report_(session.ID + ": event " + std::to_string(sequence) + " (" + type + ", " +
              Shown(text) + ") names the command " + Shown(command) +
              (prompt == prompts.end() ? "" : ", whose prompt is " + Shown(prompt->second)));
    }
    for (const auto& [command, sequences] : shownAt) {
      // Several sequences mean the same command's message was shown more than once.
      if (sequences.size() < 2) continue;
      std::string numbers;
      for (std::int64_t sequence : sequences) numbers += " " + std::to_string(sequence);
      report_(session.ID + ": the user's message of " + command + " is shown in " +
              std::to_string(sequences.size()) + " events (" + numbers.substr(1) + ")");
    }
  }
}

void AgentRecordChecks::checkSucceeded(const Offer& offer, const std::vector<Offer>& offers,
                                       const std::optional<std::string>& answer) const {
  const std::string& sessionID = plan_.Sessions[offer.Session].ID;
  const std::string prompt = PromptOf(plan_, offer, offers);
  const std::string what = sessionID + " " + (offer.Kind == StepKind::Start ? "start" : "input") +
                           " " + offer.CommandID + " (" + Shown(prompt) + ")";
  // The branches run in order and only the first that applies is reported. With no committed
  // `answer`, only the read and answered checks apply.
  const PromptAnswers given = AnswersTo(agents_, sessionID, prompt);
  if (!given.Read) {
    report_(what + " succeeded, but no agent of the session read it");
  } else if (given.Answers.empty()) {
    report_(what + " succeeded, but its agent never answered it");
  } else if (answer && answersAnInterrupt(agents_, sessionID, *answer)) {
    report_(what + " succeeded with " + Shown(*answer) +
            ", which its agent gave only after it read an interrupt: no answer of its turn");
  } else if (answer && std::none_of(given.Answers.begin(), given.Answers.end(),
                                    [&](const PromptAnswer& each) {
                                      return AnswersExactly(*answer, each.Text);
                                    })) {
    // `Answers` is non-empty here, because the empty case was handled above.
    report_(what + " succeeded with " + Shown(*answer) + ", but its agent answered it " +
            Shown(given.Answers.front().Text));
  }
}

std::optional<std::string> AgentRecordChecks::answeredBeforeItsEnd(const Offer& offer,
                                                                   const std::vector<Offer>& offers,
                                                                   const OwedOutput& owed) const {
  for (const PromptAnswer& given :
       AnswersTo(agents_, plan_.Sessions[offer.Session].ID, PromptOf(plan_, offer, offers))
           .Answers) {
    // Skips answers that have no entry in the agent's log, or that are not `Sole`.
    if (!given.Entry || !given.Sole) continue;
    // Only a turn's final answer ends it: an agent that replied with a part and then
    // exited never answered.
    const std::vector<std::string> marks = Marks(given.Text, plan_.Sessions[offer.Session].ID);
    // The answer's last mark must be an answer mark, so a reply that stops at a partial item does
    // not count.
    if (marks.empty() || !IsAnswerMark(marks.back())) continue;
    const AgentEntry& entry = given.Agent->Entries[*given.Entry];
    // Returns the first answer, in `AnswersTo` order, that was sent, owed, and completed its turn.
    if (entry.Sent && owed.Owes(*given.Agent, *given.Entry) &&
        CompletedWith(*given.Agent, *given.Entry))
      return given.Text;
  }
  return std::nullopt;
}

std::string AgentRecordChecks::causeOfFailure(const Offer& offer, base::Time ended,
                                              const std::vector<Offer>& offers,
                                              const std::vector<WorkerLife>& lives) const {
  const SessionPlan& session = plan_.Sessions[offer.Session];
  // The agent's mode is checked first. An agent that does not answer every turn explains any
  // failure, whatever its timing.
  if (!AnswersEveryTurn(session.Agent.Mode))
    return "its agent is " + std::string(ModeName(session.Agent.Mode));
  const base::Time from = FirstOffered(offer, offers);
  for (const Offer& each : offers)
    if (each.Session == offer.Session && each.Kind == StepKind::Stop && each.OfferedAt <= ended)
      return "its session's stop";
  for (const WorkerLife& life : lives) {
    // The signal time takes precedence over the end time. A life with neither gets `Time::max()`,
    // which falls in range only if `ended` is `max` as well.
    const base::Time end = life.Signalled.value_or(life.Ended.value_or(base::Time::max()));
    // The worker's end must fall between the command's first offer and its end.
    if (from <= end && end <= ended) return "the worker's end";
  }
  return faultOnRoutesOf(offer, from, ended);
}

std::string AgentRecordChecks::faultOnRoutesOf(const Offer& offer, base::Time from,
                                               base::Time to) const {
  const std::string& sessionID = plan_.Sessions[offer.Session].ID;
  for (const fakebackend::FaultHit& hit : backend_.Faults().Hits()) {
    // Substring matches on the session id, execution id or command id.
    const bool ours = hit.Path.find(sessionID) != std::string::npos ||
                      hit.Path.find(offer.ExecutionID) != std::string::npos ||
                      hit.Path.find(offer.CommandID) != std::string::npos;
    // Counts when the hit's span from `At` to `At + Delay` overlaps `[from, to]`. Example: with
    // `from` at 10s and `to` at 20s, a hit at 8s with a 3s delay reaches 11s and counts. The first
    // matching hit in `Hits()` order is named.
    if (ours && hit.At <= to && hit.At + hit.Applied.Delay >= from) return "a fault on " + hit.Path;
  }
  return "";
}

std::string AgentRecordChecks::causeOfUnknownOutcome(const Offer& offer,
                                                     const std::vector<Offer>& offers,
                                                     const std::vector<WorkerLife>& lives) const {
  const base::Time from = FirstOffered(offer, offers);
  // The worker asks for the reconciliation once it cannot tell: the kill or the lost
  // claim or native start reply that explains it came before.
  const std::string reconcile =
      "/worker/session-executions/" + offer.ExecutionID + "/reconcile-claim-unknown";
  // With no reconcile request in the log, `asked` stays at max, so every later worker end or fault
  // still counts.
  base::Time asked = base::Time::max();
  for (const fakebackend::RecordedRequest& request : backend_.Log().All())
    if (request.Path == reconcile) asked = std::min(asked, request.ReceivedAt);
  for (const WorkerLife& life : lives) {
    // The signal time takes precedence over the end time, as in `causeOfFailure`. Only ends the
    // plan caused are counted.
    const std::optional<base::Time> ended = life.Signalled ? life.Signalled : life.Ended;
    if (life.EndedByPlan && ended && *ended >= from && *ended <= asked)
      return "an end of the worker";
  }
  const std::string& sessionID = plan_.Sessions[offer.Session].ID;
  for (const fakebackend::FaultHit& hit : backend_.Faults().Hits()) {
    // The slashes make the ids match whole path segments, so session "s1" does not match a path
    // for "s10".
    const bool claim = hit.Path.ends_with("/claim") &&
                       (hit.Path.find("/" + sessionID + "/") != std::string::npos ||
                        hit.Path.find("/" + offer.ExecutionID + "/") != std::string::npos);
    const bool nativeStart =
        hit.Path == "/worker/session-executions/" + offer.ExecutionID + "/native-started";
    if ((claim || nativeStart) && hit.At <= asked && hit.At + hit.Applied.Delay >= from)
      return "a fault on " + hit.Path;
  }
  return "";
}

void AgentRecordChecks::CommandsEndAsTheAgentsDid(const std::vector<Offer>& offers,
                                                  const std::vector<WorkerLife>& lives) const {
  const std::vector<fakebackend::RecordedRequest> requests = backend_.Log().All();
  const std::map<std::string, std::set<std::string>> delivered = deliveredMarks();
  const OwedOutput owed(plan_, agents_, offers, lives, requests, delivered);
  for (const Offer& offer : offers) {
    // Stop offers, and offers marked superseded, are not checked.
    if (offer.Kind == StepKind::Stop || offer.Superseded) continue;
    std::optional<fakebackend::FakeExecution> execution =
        backend_.State().Executions().Get(offer.ExecutionID);
    if (!execution) continue;  // CommandsAnswered says so.
    const std::string& sessionID = plan_.Sessions[offer.Session].ID;
    const std::string what =
        sessionID + (offer.Kind == StepKind::Start ? " start " : " input ") + offer.CommandID;
    // Executions left to reconciliation get only this check and skip the answer and failure checks
    // below.
    if (LeftToReconciliation(*execution)) {
      if (causeOfUnknownOutcome(offer, offers, lives).empty())
        report_(what + " was left to the backend's reconciliation with no kill of the worker " +
                "nor fault on its claim or native start before the worker asked for it");
      continue;
    }
    const std::string commitPath =
        "/worker/session-executions/" + offer.ExecutionID + "/terminal-commit";
    // The first terminal commit in the log. Later copies are ignored.
    auto commit = std::find_if(requests.begin(), requests.end(),
                               [&](const auto& request) { return request.Path == commitPath; });
    // A commit journalled before it leaves is sent again after any end of the worker,
    // never forgotten: a worker that asks to reconcile the claim of an execution whose
    // commit it sent before lost the commit from its journal.
    const bool committed = std::find(execution->Actions.begin(), execution->Actions.end(),
                                     "terminal-commit") != execution->Actions.end();
    const std::string reconcilePath =
        "/worker/session-executions/" + offer.ExecutionID + "/reconcile-claim-unknown";
    // Searches only from that first commit onward. With no commit logged, the range is empty and
    // nothing is reported.
    if (committed && std::any_of(commit, requests.end(), [&](const auto& request) {
          return request.Path == reconcilePath;
        }))
      report_(what + ": the worker asked to reconcile its claim after its terminal commit " +
              "had reached the backend, so it forgot a commit it had sent");
    // An execution may end without a commit (its outcome alone), so without an answer.
    const std::optional<json> body =
        commit == requests.end() ? std::nullopt : fakebackend::ParseObject(commit->Body);
    const base::Time ended =
        commit == requests.end() ? std::chrono::system_clock::now() : commit->ReceivedAt;
    if (execution->Phase == "succeeded") {
      checkSucceeded(
          offer, offers,
          body ? std::optional(fakebackend::TextMember(*body, "final_response")) : std::nullopt);
      continue;
    }
    // Any other phase, such as one still in progress, is not judged.
    if (execution->Phase != "failed" && execution->Phase != "cancelled") continue;
    // An answer the agent completed before the session ended condemns a failure or cancel, even if
    // a cause exists.
    if (std::optional<std::string> answered = answeredBeforeItsEnd(offer, offers, owed)) {
      report_(what + " ended " + execution->Phase + ", but its agent had answered it " +
              Shown(*answered) + " and ended its turn before the end of its session (" +
              Shown(body ? fakebackend::TextMember(*body, "error_message") : "") + ")");
      continue;
    }
    // A cause found by `causeOfFailure` accepts the failure silently.
    if (!causeOfFailure(offer, ended, offers, lives).empty()) continue;
    report_(what + " ended " + execution->Phase +
            " with nothing in the plan or its agent's log to explain it (" +
            Shown(body ? fakebackend::TextMember(*body, "error_message") : "") + ")");
  }
}

}  // namespace soak
