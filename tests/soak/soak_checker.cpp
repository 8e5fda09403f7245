/*
 * Checks a finished soak run against the worker's invariants, using the fake backend's request
 * log, fault hits and state, and passes each breach as text to the report callable. The checks
 * cover poll gaps, stop answers, command claims, event sequences, final answers and streamed
 * items. Time bounds start from the configured Bounds and widen by spans in which the worker may
 * be held: agent opens after a claim, queue-room waits after a poll carries input, agent
 * handshakes and injected delays. holds() builds those spans once for each check, and pollBound
 * and stopBound add up how much of them overlaps a window. KnowAgents gives handshake spans their
 * agent start times; until it is called, each later worker life gets a default AgentOpen span.
 */
#include "soak/soak_checker.h"

#include <algorithm>
#include <iterator>
#include <map>
#include <set>
#include <utility>

#include <nlohmann/json.hpp>

#include "soak/anomaly_text.h"
#include "soak/reconciliation_check.h"
#include "support/fake_backend/convergence_check.h"
#include "support/fake_backend/json_members.h"

namespace soak {
namespace {

using nlohmann::json;

// The session a route is of: "/worker/sessions/<session>/...", or the route of one of its
// executions ("<session>-e<n>") or commands ("<session>-c<n>"); empty for any other.
std::string_view sessionOfRoute(std::string_view path) {
  constexpr std::string_view kSessionRoute = "/worker/sessions/";
  constexpr std::pair<std::string_view, std::string_view> kOwnedRoutes[] = {
      {"/worker/session-executions/", "-e"}, {"/worker/commands/", "-c"}};
  // Session routes carry the ID as the next segment: "/worker/sessions/s1/output" gives "s1", and
  // a path with no further '/' gives the rest of the path, since find returns npos.
  if (path.starts_with(kSessionRoute)) {
    path.remove_prefix(kSessionRoute.size());
    return path.substr(0, path.find('/'));
  }
  for (const auto& [route, suffix] : kOwnedRoutes) {
    if (!path.starts_with(route)) continue;
    path.remove_prefix(route.size());
    path = path.substr(0, path.find('/'));
    // rfind takes the last suffix, so "/worker/commands/s1-c3/receipt" gives "s1-c3" and then
    // "s1", and an ID that itself contains "-c" keeps it.
    const std::size_t at = path.rfind(suffix);
    // An owned route with no suffix yields the empty view, which callers treat as belonging to no
    // session.
    return at == std::string_view::npos ? std::string_view() : path.substr(0, at);
  }
  return {};
}

// Whether the route is of the polling thread's dispatch of a command: a claim, a receipt.
bool dispatches(std::string_view path) {
  return path.ends_with("/claim") || path.ends_with("/receipt");
}

// A stop report is a POST to this session's own output route whose JSON body has status "stopped";
// a body that fails to parse never counts.
bool isStoppedReport(const fakebackend::RecordedRequest& request, const std::string& sessionID) {
  if (request.Method != "POST" || request.Path != "/worker/sessions/" + sessionID + "/output")
    return false;
  std::optional<json> body = fakebackend::ParseObject(request.Body);
  return body && fakebackend::TextMember(*body, "status") == "stopped";
}

}  // namespace

InvariantChecker::InvariantChecker(const Plan& plan, const Bounds& bounds,
                                   fakebackend::FakeBackendServer& backend, AnomalyReport report)
    : plan_(plan), bounds_(bounds), backend_(backend), report_(std::move(report)) {}

InvariantChecker::Holds InvariantChecker::holds(const std::vector<Offer>& offers,
                                                const std::vector<WorkerLife>& lives) const {
  // Handshakes are filled after the initializer because handshakeSpans reads the opens just
  // computed.
  Holds held{.Opens = openSpans(offers), .Rooms = roomSpans(offers), .Handshakes = {}};
  held.Handshakes = handshakeSpans(held.Opens, lives);
  return held;
}

// Each input offered to a session whose agent fills the queue is taken to ride the first poll at
// or after the offer. From that poll the worker may wait up to QueueRoomWait for room. An input
// with no later poll adds no span, and overlapping waits are merged so they count once.
std::vector<InvariantChecker::Span> InvariantChecker::roomSpans(
    const std::vector<Offer>& offers) const {
  const std::vector<fakebackend::RecordedRequest> polls =
      backend_.Log().Matching("GET", "/worker/poll");
  std::vector<Span> spans;
  for (const Offer& offer : offers) {
    if (offer.Kind != StepKind::Input ||
        plan_.Sessions[offer.Session].Agent.Mode != AgentMode::FillsTheQueue)
      continue;
    auto carried = std::find_if(polls.begin(), polls.end(), [&](const auto& poll) {
      return poll.ReceivedAt >= offer.OfferedAt;
    });
    if (carried != polls.end())
      spans.push_back(
          {carried->ReceivedAt, carried->ReceivedAt + bounds_.QueueRoomWait, offer.Session});
  }
  return joined(std::move(spans));
}

// Sorts by start and merges spans that overlap or touch: [0,5], [3,8], [10,12] become [0,8],
// [10,12]. A merged span keeps the Session of its earliest span, so callers only merge spans whose
// session no longer matters.
std::vector<InvariantChecker::Span> InvariantChecker::joined(std::vector<Span> spans) {
  std::sort(spans.begin(), spans.end(),
            [](const Span& a, const Span& b) { return a.From < b.From; });
  std::vector<Span> merged;
  for (const Span& span : spans)
    if (!merged.empty() && span.From <= merged.back().To)
      merged.back().To = std::max(merged.back().To, span.To);
    else
      merged.push_back(span);
  return merged;
}

// Only sessions with a nonzero handshake delay add spans: their agent opens, and for each worker
// life after the first, either AgentOpen from the life's start when agent starts are unknown, or
// one span from the life's start to each of that session's agent starts within the life plus delay
// and Slack.
std::vector<InvariantChecker::Span> InvariantChecker::handshakeSpans(
    const std::vector<Span>& opens, const std::vector<WorkerLife>& lives) const {
  std::vector<Span> spans;
  for (int session = 0; session < static_cast<int>(plan_.Sessions.size()); ++session) {
    const std::chrono::milliseconds delay = plan_.Sessions[session].Agent.HandshakeDelay;
    if (delay.count() == 0) continue;
    for (const Span& open : opens)
      if (open.Session == session) spans.push_back(open);
    for (std::size_t life = 1; life < lives.size(); ++life) {
      const base::Time started = lives[life].Started;
      // A life that has not ended counts as running forever, so every later agent start falls
      // inside it.
      const base::Time ended = lives[life].Ended.value_or(base::Time::max());
      if (!agentStarts_) {
        spans.push_back({started, started + bounds_.AgentOpen, session});
        continue;
      }
      for (const auto& [of, at] : *agentStarts_)
        if (of == session && at >= started && at <= ended)
          spans.push_back({started, at + delay + bounds_.Slack, session});
    }
  }
  return spans;
}

// Maps each agent record to the plan's session index by ID and takes its first entry's time as the
// agent's start. Records whose session is not in the plan are dropped, and Entries must not be
// empty, since front() is read.
void InvariantChecker::KnowAgents(const std::vector<AgentRecord>& agents) {
  std::vector<std::pair<int, base::Time>> starts;
  for (const AgentRecord& agent : agents)
    for (int session = 0; session < static_cast<int>(plan_.Sessions.size()); ++session)
      if (plan_.Sessions[session].ID == agent.Session)
        starts.emplace_back(session, agent.Entries.front().At);
  agentStarts_ = std::move(starts);
}

// Each session with any handshake span touching the closed window adds its delay once, however
// many of its spans overlap: two spans of one session with a 300 ms delay add 300 ms.
std::chrono::milliseconds InvariantChecker::handshakesWithin(
    base::Time from, base::Time to, const std::vector<Span>& handshakes) const {
  std::set<int> overlapping;
  for (const Span& span : handshakes)
    if (span.From <= to && span.To >= from) overlapping.insert(span.Session);
  std::chrono::milliseconds total{0};
  for (int session : overlapping) total += plan_.Sessions[session].Agent.HandshakeDelay;
  return total;
}

std::chrono::milliseconds InvariantChecker::injectedDelaysWithin(base::Time from, base::Time to,
                                                                 DelayRoutes routes,
                                                                 int session) const {
  // A negative session gives an empty ID, which matches only routes that belong to no session.
  const std::string sessionID = session >= 0 ? plan_.Sessions[session].ID : "";
  // The sessions whose commands the polling thread dispatched within the wait.
  std::set<std::string, std::less<>> dispatched;
  // Only the polling thread's filter needs this set: an events or commit delay holds that thread
  // only when its session's claim or receipt came within the wait.
  if (routes == DelayRoutes::PollingThread)
    for (const fakebackend::RecordedRequest& request : backend_.Log().All())
      if (request.ReceivedAt >= from && request.ReceivedAt <= to && dispatches(request.Path))
        dispatched.emplace(sessionOfRoute(request.Path));
  auto counts = [&](std::string_view path) {
    const std::string_view owner = sessionOfRoute(path);
    switch (routes) {
      case DelayRoutes::PollingThread:
        // Every delayed route counts except events and terminal-commit POSTs, which count only for
        // sessions whose command the polling thread dispatched in the window.
        return (!path.ends_with("/events") && !path.ends_with("/terminal-commit")) ||
               dispatched.contains(owner);
      case DelayRoutes::StopCarried:
        // A carried stop waits on routes of no session (such as the poll), on its own session's
        // routes, and on any claim or receipt.
        return owner.empty() || owner == sessionID || dispatches(path);
      case DelayRoutes::SessionOwn:
        return owner == sessionID;
      case DelayRoutes::All:
        break;
    }
    return true;
  };
  std::vector<Span> held;
  // Every delay hit is considered whatever its time; openingWithin below keeps only the part
  // inside the window.
  for (const fakebackend::FaultHit& hit : backend_.Faults().Hits()) {
    if (hit.Applied.Kind != fakebackend::FaultKind::Delay || !counts(hit.Path)) continue;
    // A delay is capped at RequestLimit, since the worker does not wait on one request longer than
    // that.
    const auto delay =
        std::min(std::chrono::duration_cast<std::chrono::milliseconds>(hit.Applied.Delay),
                 bounds_.RequestLimit);
    // Session -1 marks a span that belongs to no session.
    held.push_back({hit.At, hit.At + delay, -1});
  }
  // Delays that overlap hold the worker once, not once each.
  return openingWithin(from, to, joined(std::move(held)));
}

// For each start offer, walks the requests on its execution's routes in log order. A claim opens a
// span of AgentOpen, and the next request on that execution cuts it short: claim at t, next
// request at t+2s and AgentOpen 5s give [t, t+2s]. A claim with nothing after it keeps the full
// span, and a later claim after a closed span opens a new one.
std::vector<InvariantChecker::Span> InvariantChecker::openSpans(
    const std::vector<Offer>& offers) const {
  const std::vector<fakebackend::RecordedRequest> requests = backend_.Log().All();
  std::vector<Span> spans;
  for (const Offer& offer : offers) {
    if (offer.Kind != StepKind::Start) continue;
    const std::string execution = "/worker/session-executions/" + offer.ExecutionID + "/";
    bool opening = false;  // The last span's claim is not followed yet.
    for (const fakebackend::RecordedRequest& request : requests) {
      if (!request.Path.starts_with(execution)) continue;
      if (!opening && request.Path.ends_with("/claim")) {
        spans.push_back(
            {request.ReceivedAt, request.ReceivedAt + bounds_.AgentOpen, offer.Session});
        opening = true;
      } else if (opening) {
        spans.back().To = std::min(spans.back().To, request.ReceivedAt);
        opening = false;
      }
    }
  }
  return spans;
}

std::chrono::milliseconds InvariantChecker::PollBound(base::Time from, base::Time to,
                                                      const std::vector<Offer>& offers) const {
  // No lives are passed because pollBound reads only rooms and opens, which do not depend on them.
  return pollBound(from, to, holds(offers, {}));
}

std::chrono::milliseconds InvariantChecker::pollBound(base::Time from, base::Time to,
                                                      const Holds& held) const {
  // A poll gap may last the poll interval plus Slack plus the overlap of the window with
  // queue-room waits, with delays on the polling thread's routes and with agent opens.
  return bounds_.PollInterval + bounds_.Slack + openingWithin(from, to, held.Rooms) +
         injectedDelaysWithin(from, to, DelayRoutes::PollingThread) +
         openingWithin(from, to, held.Opens);
}

// Adds each span's overlap with the window, clipping non-overlaps to zero, and rounds up to whole
// milliseconds: [0,3s] in a window [1s,10s] adds 2s. Spans are not merged here, so overlapping
// spans count twice unless joined first.
std::chrono::milliseconds InvariantChecker::openingWithin(base::Time from, base::Time to,
                                                          const std::vector<Span>& opens) {
  std::chrono::nanoseconds opening{0};
  for (const Span& open : opens)
    opening +=
        std::max(std::chrono::nanoseconds{0}, std::min(open.To, to) - std::max(open.From, from));
  return std::chrono::ceil<std::chrono::milliseconds>(opening);
}

// Any life that the plan ended counts, whatever session the offer belongs to, as long as it ended
// between the offer and until, both inclusive.
bool InvariantChecker::diedHolding(const Offer& offer, base::Time until,
                                   const std::vector<WorkerLife>& lives) const {
  for (const WorkerLife& life : lives)
    if (life.EndedByPlan && life.Ended && *life.Ended >= offer.OfferedAt && *life.Ended <= until)
      return true;
  return false;
}

std::chrono::milliseconds InvariantChecker::StopBound(base::Time from, base::Time to,
                                                      const std::vector<Offer>& offers,
                                                      const std::vector<WorkerLife>& lives) const {
  // Session -1 makes stopBound count delays on all routes.
  return stopBound(from, to, holds(offers, lives), /*session=*/-1);
}

std::chrono::milliseconds InvariantChecker::stopBound(base::Time from, base::Time to,
                                                      const Holds& held, int session) const {
  // Like pollBound, but it starts from Bounds::Stop and adds handshakes; a known session narrows
  // the delays to those a carried stop waits on.
  return bounds_.Stop + bounds_.Slack + openingWithin(from, to, held.Rooms) +
         handshakesWithin(from, to, held.Handshakes) +
         injectedDelaysWithin(from, to, session >= 0 ? DelayRoutes::StopCarried : DelayRoutes::All,
                              session) +
         openingWithin(from, to, held.Opens);
}

bool InvariantChecker::pollLost(const Offer& offer) const {
  // A reply is taken from the queue when its poll is served, which a delay postpones.
  constexpr auto kServing = std::chrono::seconds(1);
  for (const fakebackend::FaultHit& hit : backend_.Faults().Hits()) {
    if (hit.Path != "/worker/poll") continue;
    // A poll loses its reply when the reply is dropped or held at least as long as the worker
    // waits for it.
    const bool lost = hit.Applied.Kind == fakebackend::FaultKind::LostReply ||
                      (hit.Applied.Kind == fakebackend::FaultKind::Delay &&
                       hit.Applied.Delay >= bounds_.RequestLimit);
    // Example: a 30 s delay hit at 10 s is served at 41 s, so an offer at 35 s is lost, while one
    // at 45 s came after and was carried by a later poll.
    const auto served = hit.At + hit.Applied.Delay + kServing;
    if (lost && served >= offer.OfferedAt) return true;
  }
  return false;
}

// Returns the earliest offer time among all offers sharing this command ID, the offer itself
// included, so a command offered again is timed from its first offer.
base::Time FirstOffered(const Offer& offer, const std::vector<Offer>& offers) {
  base::Time from = offer.OfferedAt;
  for (const Offer& each : offers)
    if (each.CommandID == offer.CommandID) from = std::min(from, each.OfferedAt);
  return from;
}

// True when the session's output route received a POST with status "error" naming this command;
// bodies that fail to parse are skipped.
bool InvariantChecker::AnsweredByAnErrorReport(const Offer& offer) const {
  const std::string path = "/worker/sessions/" + plan_.Sessions[offer.Session].ID + "/output";
  return std::ranges::any_of(backend_.Log().Matching("POST", path), [&offer](const auto& request) {
    const std::optional<json> body = fakebackend::ParseObject(request.Body);
    return body && fakebackend::TextMember(*body, "status") == "error" &&
           fakebackend::TextMember(*body, "command_id") == offer.CommandID;
  });
}

// A turn counts as touched when a stop of its session was offered at or before the window's end,
// when any worker life was signalled or ended inside the window, or when a fault on the session's
// own routes overlapped it.
bool InvariantChecker::touched(int session, base::Time from, base::Time to,
                               const std::vector<Offer>& offers,
                               const std::vector<WorkerLife>& lives) const {
  for (const Offer& offer : offers)
    if (offer.Session == session && offer.Kind == StepKind::Stop && offer.OfferedAt <= to)
      return true;
  for (const WorkerLife& life : lives) {
    // The signal time is preferred to the end time, since the turn is disturbed once the worker is
    // told to go.
    const base::Time ended = life.Signalled.value_or(life.Ended.value_or(base::Time::max()));
    if (ended >= from && ended <= to) return true;
  }
  // Only a fault on the session's own routes (its claims, events, reports, its commands'
  // and executions') reaches its turn: the others' requests, and the poll, which hands
  // out again what it lost, do not.
  const std::string& sessionID = plan_.Sessions[session].ID;
  for (const fakebackend::FaultHit& hit : backend_.Faults().Hits())
    if (sessionOfRoute(hit.Path) == sessionID && hit.At + hit.Applied.Delay >= from && hit.At <= to)
      return true;
  return false;
}

// Scans the requests at or after the offer in log order: Carried is the first poll, Answered the
// first "stopped" report of the session, and LastEvents the last request to the session's events
// route after the carry and before the answer.
InvariantChecker::StopTimes InvariantChecker::stopTimes(
    const Offer& offer, const std::vector<fakebackend::RecordedRequest>& requests) const {
  const std::string& sessionID = plan_.Sessions[offer.Session].ID;
  const std::string eventsPath = "/worker/sessions/" + sessionID + "/events";
  StopTimes times;
  for (const fakebackend::RecordedRequest& request : requests) {
    if (request.ReceivedAt < offer.OfferedAt) continue;
    if (!times.Carried && request.Path == "/worker/poll") times.Carried = request.ReceivedAt;
    if (!times.Answered && isStoppedReport(request, sessionID)) times.Answered = request.ReceivedAt;
    if (times.Carried && !times.Answered && request.Path == eventsPath)
      times.LastEvents = request.ReceivedAt;
  }
  return times;
}

// Each stop that was not superseded must have been answered, or have been held by a worker the
// plan ended before now.
bool InvariantChecker::AllStopsAnswered(const std::vector<Offer>& offers,
                                        const std::vector<WorkerLife>& lives) const {
  const std::vector<fakebackend::RecordedRequest> requests = backend_.Log().All();
  const base::Time now = std::chrono::system_clock::now();
  return std::all_of(offers.begin(), offers.end(), [&](const Offer& offer) {
    return offer.Kind != StepKind::Stop || offer.Superseded ||
           stopTimes(offer, requests).Answered.has_value() || diedHolding(offer, now, lives);
  });
}

bool InvariantChecker::StopAnswered(const Offer& offer) const {
  return stopTimes(offer, backend_.Log().All()).Answered.has_value();
}

// A stop is overdue when it was carried, is still unanswered, and the time since the later of its
// carry and its last events exceeds its bound, unless the plan ended a worker within that bound.
// Stops never carried are never overdue here.
bool InvariantChecker::AnyStopOverdue(const std::vector<Offer>& offers,
                                      const std::vector<WorkerLife>& lives) const {
  const std::vector<fakebackend::RecordedRequest> requests = backend_.Log().All();
  const Holds held = holds(offers, lives);
  const base::Time now = std::chrono::system_clock::now();
  for (const Offer& offer : offers) {
    if (offer.Kind != StepKind::Stop || offer.Superseded) continue;
    const StopTimes times = stopTimes(offer, requests);
    // The same stopBound is computed twice: once to test the wait and once to set the end of the
    // window in which a death excuses it.
    if (!times.Answered && times.Carried &&
        now - std::max(*times.Carried, times.LastEvents.value_or(*times.Carried)) >
            stopBound(*times.Carried, now, held, offer.Session) &&
        !diedHolding(offer, *times.Carried + stopBound(*times.Carried, now, held, offer.Session),
                     lives))
      return true;
  }
  return false;
}

void InvariantChecker::StopsAnswered(const std::vector<Offer>& offers,
                                     const std::vector<WorkerLife>& lives) const {
  const std::vector<fakebackend::RecordedRequest> requests = backend_.Log().All();
  const Holds held = holds(offers, lives);
  for (const Offer& offer : offers) {
    if (offer.Kind != StepKind::Stop || offer.Superseded) continue;
    const std::string& sessionID = plan_.Sessions[offer.Session].ID;
    const StopTimes times = stopTimes(offer, requests);
    // An uncarried stop is timed from its offer, and an unanswered one has a window open to the
    // end of time.
    const auto bound = stopBound(times.Carried.value_or(offer.OfferedAt),
                                 times.Answered.value_or(base::Time::max()), held, offer.Session);
    // A worker that the plan ended while it held the stop is excused, unless the
    // stop was already late by then.
    base::Time until = times.Answered.value_or(std::chrono::system_clock::now());
    // Example: carried at 10 s with a 6 s bound, so a death at 20 s comes after the stop was late
    // and excuses nothing.
    if (times.Carried) until = std::min(until, *times.Carried + bound);
    if (diedHolding(offer, until, lives)) continue;
    if (!times.Answered) {
      // Only a stop not excused by a death reaches here, so a missing answer is a breach.
      report_("stop " + offer.CommandID + " of " + sessionID + " was never answered \"stopped\"");
      continue;
    }
    if (!times.Carried) continue;  // Answered before any poll: not possible.
    // The answer follows the session's events taken from its agent before the stop, so
    // a backlog's delivery, whose pace the benchmarks measure and a loaded processor
    // slows, is not the stop's: its time runs from the last of those events' POSTs.
    auto sinceLater = [&](base::Time from) {
      return *times.Answered - std::max(from, times.LastEvents.value_or(from));
    };
    const auto took = sinceLater(*times.Carried);
    if (took > bound) {
      report_("stop " + offer.CommandID + " of " + sessionID + " answered after " + Millis(took) +
              ", bound " + Millis(bound));
      continue;
    }
    // Once taken (its receipt), the stop waits only for what the session's own agent, opens
    // and routes add: never another session's opens, which held the poll before it.
    const std::optional<base::Time> taken = lastReceipt(offer, *times.Answered, requests);
    if (!taken || diedHolding(offer, *times.Answered, lives)) continue;
    // This bound counts only the session's own spans and routes from the take to the answer.
    const auto own = stopBoundOnceTaken(*taken, *times.Answered, held, offer.Session);
    if (sinceLater(*taken) > own)
      report_("stop " + offer.CommandID + " of " + sessionID + " answered " +
              Millis(sinceLater(*taken)) +
              " after the worker took it and its events went out, bound " + Millis(own));
  }
}

std::optional<base::Time> InvariantChecker::lastReceipt(
    const Offer& offer, base::Time answered,
    const std::vector<fakebackend::RecordedRequest>& requests) const {
  // A receipt that failed leaves the stop to be handed out again: the last one before
  // the answer took the stop that was answered. One whose reply never reached the
  // worker (refused, cut, lost or held past the request limit) took nothing, and a
  // stop handed out again after it may be taken without another: then when the worker
  // took it is not known.
  const std::string path = "/worker/commands/" + offer.CommandID + "/receipt";
  // The hits are read once and shared by every call to replied below.
  const std::vector<fakebackend::FaultHit> hits = backend_.Faults().Hits();
  // A receipt got its reply unless a fault hit its path within one second of it, and only a delay
  // shorter than RequestLimit still lets the reply through.
  auto replied = [&](base::Time received) {
    return std::ranges::none_of(hits, [&](const fakebackend::FaultHit& hit) {
      const bool held = hit.Applied.Kind == fakebackend::FaultKind::Delay &&
                        hit.Applied.Delay < bounds_.RequestLimit;
      return hit.Path == path && !held &&
             std::chrono::abs(hit.At - received) < std::chrono::seconds(1);
    });
  };
  std::optional<base::Time> last;
  for (const fakebackend::RecordedRequest& request : requests)
    if (request.Path == path && request.ReceivedAt >= offer.OfferedAt &&
        request.ReceivedAt <= answered)
      last = request.ReceivedAt;
  // When the last receipt's reply never arrived, the stop may have been taken without a later
  // receipt, so no time is given.
  if (last && !replied(*last)) return std::nullopt;
  return last;
}

std::chrono::milliseconds InvariantChecker::stopBoundOnceTaken(base::Time from, base::Time to,
                                                               const Holds& held,
                                                               int session) const {
  // Keeps only the spans of this session, so another session's opens or waits never widen the
  // bound.
  auto own = [session](const std::vector<Span>& spans) {
    std::vector<Span> found;
    std::copy_if(spans.begin(), spans.end(), std::back_inserter(found),
                 [session](const Span& span) { return span.Session == session; });
    return found;
  };
  return bounds_.Stop + bounds_.Slack + openingWithin(from, to, own(held.Rooms)) +
         handshakesWithin(from, to, own(held.Handshakes)) +
         injectedDelaysWithin(from, to, DelayRoutes::SessionOwn, session) +
         openingWithin(from, to, own(held.Opens));
}

// For each offer with an execution that was not superseded, the backend must know the execution. A
// claimed command gets the convergence checks, and a succeeded one must not be reported failing
// later. An unclaimed command is excused only in the cases below, and otherwise reported with the
// phase it was left in.
void InvariantChecker::CommandsAnswered(const std::vector<Offer>& offers,
                                        const std::vector<WorkerLife>& lives) const {
  crashtest::ConvergenceCheck convergence(backend_, report_);
  for (const Offer& offer : offers) {
    if (offer.ExecutionID.empty() || offer.Superseded) continue;
    std::optional<fakebackend::FakeExecution> execution =
        backend_.State().Executions().Get(offer.ExecutionID);
    if (!execution) {
      report_("execution " + offer.ExecutionID + " unknown to the backend");
      continue;
    }
    // A command counts as claimed when "claim" is among the execution's recorded actions.
    const bool claimed = std::find(execution->Actions.begin(), execution->Actions.end(), "claim") !=
                         execution->Actions.end();
    // A command the worker died holding was lost with it; the backend hands it out
    // again only through its own recovery, which this fake does not play.
    if (!claimed && diedHolding(offer, std::chrono::system_clock::now(), lives)) continue;
    // A worker that cannot tell whether its claim landed (its reply was lost) answers
    // so, and leaves the command to the backend's reconciliation.
    if (!claimed && LeftToReconciliation(*execution)) continue;
    // A poll reply lost on its way took the command with it: a backend would hand it
    // out again, which this one does not once the session's stop is out.
    if (!claimed && pollLost(offer)) continue;
    // A turn boundary's input is claimed only once its boundary is prepared in a live
    // session: one whose session had ended is answered by an error report instead.
    if (!claimed && offer.Boundary && AnsweredByAnErrorReport(offer)) continue;
    if (!claimed) {
      report_(offer.CommandID + " (" + offer.ExecutionID + ") was never claimed: left " +
              execution->Phase);
      continue;
    }
    // These convergence checks report through the same callable given to the checker.
    convergence.EndedOnce(offer.ExecutionID);
    convergence.OneTerminalCommitIdentity(offer.ExecutionID);
    if (execution->Phase == "succeeded") noErrorAfterSuccess(offer);
  }
}

// The first terminal-commit or succeeded request on the execution's routes marks success. Any
// later error report on the session's output that names this command is reported once, with its
// message cut to 160 characters, and the scan stops.
void InvariantChecker::noErrorAfterSuccess(const Offer& offer) const {
  const std::string execution = "/worker/session-executions/" + offer.ExecutionID + "/";
  const std::string reports = "/worker/sessions/" + plan_.Sessions[offer.Session].ID + "/output";
  std::optional<base::Time> succeeded;
  for (const fakebackend::RecordedRequest& request : backend_.Log().All()) {
    if (!succeeded && request.Path.starts_with(execution) &&
        (request.Path.ends_with("/terminal-commit") || request.Path.ends_with("/succeeded")))
      succeeded = request.ReceivedAt;
    if (!succeeded || request.Path != reports) continue;
    const std::optional<json> body = fakebackend::ParseObject(request.Body);
    if (body && fakebackend::TextMember(*body, "status") == "error" &&
        fakebackend::TextMember(*body, "command_id") == offer.CommandID)
      return report_(offer.CommandID + " succeeded, and was then reported failing (" +
                     fakebackend::TextMember(*body, "error_message").substr(0, 160) + ")");
  }
}

// For each planned session, event sequence numbers must run 1, 2, 3 and so on, each text holding "
// answer" may appear at most once, and each committed final answer must appear exactly once.
void InvariantChecker::EventsContiguous() const {
  crashtest::ConvergenceCheck convergence(backend_, report_);
  for (const SessionPlan& session : plan_.Sessions) {
    std::int64_t next = 1;
    std::map<std::string, int> answers;
    for (const json& event : backend_.State().Events().Events(session.ID)) {
      // An event without session_seq reads as 0 and is always reported as a gap.
      const std::int64_t sequence = event.value("session_seq", std::int64_t{0});
      if (sequence != next)
        report_(session.ID + ": event " + std::to_string(next) + " missing before " +
                std::to_string(sequence));
      // Resuming from the number seen reports each gap once: 1, 2, 5 reports "event 3 missing
      // before 5" and then expects 6.
      next = sequence + 1;
      const std::string text = event.value("text", "");
      if (text.find(" answer") != std::string::npos) ++answers[text];
    }
    for (const auto& [text, count] : answers)
      if (count > 1)
        report_(session.ID + ": final answer \"" + text + "\" kept " + std::to_string(count) +
                " times");
    convergence.BatchesKeepTheirIdentity(session.ID);
    convergence.ReceiptsKeepTheirIdentity(session.ID);
    // Every final answer committed, whatever the turn's outcome, reached the session's
    // events once.
    for (int turn = 1; turn <= session.Inputs + 1; ++turn) {
      const std::string answer = AnswerText(session.ID, turn);
      bool committed = false;
      // The whole log is scanned for each turn, and a terminal commit on any route counts when its
      // final_response matches.
      for (const auto& request : backend_.Log().All()) {
        if (!request.Path.ends_with("/terminal-commit")) continue;
        std::optional<json> body = fakebackend::ParseObject(request.Body);
        committed =
            committed || (body && fakebackend::TextMember(*body, "final_response") == answer);
      }
      // operator[] inserts a zero count for an answer never seen, so a committed answer missing
      // from the events is reported as kept 0 times.
      if (committed && answers[answer] != 1)
        report_(session.ID + ": committed answer \"" + answer + "\" kept " +
                std::to_string(answers[answer]) + " times");
    }
  }
}

// Each turn of a session whose agent answers every turn is checked when nothing touched it between
// its offer and its first terminal commit: it must have committed "succeeded" with a non-empty
// final answer.
void InvariantChecker::UntouchedTurnsSucceeded(const std::vector<Offer>& offers,
                                               const std::vector<WorkerLife>& lives) const {
  const std::vector<fakebackend::RecordedRequest> requests = backend_.Log().All();
  for (const Offer& offer : offers) {
    const SessionPlan& session = plan_.Sessions[offer.Session];
    if (offer.Kind == StepKind::Stop || offer.Superseded || !AnswersEveryTurn(session.Agent.Mode))
      continue;
    const std::string commitPath =
        "/worker/session-executions/" + offer.ExecutionID + "/terminal-commit";
    auto commit = std::find_if(requests.begin(), requests.end(),
                               [&](const auto& request) { return request.Path == commitPath; });
    // A turn never committed is the business of CommandsAnswered.
    if (commit == requests.end() ||
        touched(offer.Session, offer.OfferedAt, commit->ReceivedAt, offers, lives))
      continue;
    const std::optional<json> body = fakebackend::ParseObject(commit->Body);
    // A body that fails to parse gives an empty outcome and answer, so it is reported.
    const std::string outcome = body ? fakebackend::TextMember(*body, "outcome") : "";
    const std::string answer = body ? fakebackend::TextMember(*body, "final_response") : "";
    if (outcome != "succeeded" || answer.empty())
      report_(session.ID + " " + offer.CommandID + ", which nothing touched, ended " + outcome +
              " with \"" + answer.substr(0, 80) + "\"" +
              (body ? " (" + fakebackend::TextMember(*body, "error_message").substr(0, 160) + ")"
                    : ""));
  }
}

// For each FAKE_CODEX agent of a Busy or StreamsIntoSlowEvents session that streamed items, every
// item c1 to cN must appear among the session's events, unless no stop answer came or the plan
// signalled a worker to end between the agent's start and that answer.
void InvariantChecker::StreamsDelivered(const std::vector<AgentRecord>& agents,
                                        const std::vector<WorkerLife>& lives) const {
  for (const AgentRecord& agent : agents) {
    auto session = std::ranges::find_if(
        plan_.Sessions, [&agent](const SessionPlan& each) { return each.ID == agent.Session; });
    // An agent that ignores its stop never confirms it; only codex's streamed items
    // (commands it runs) become events of their own.
    const bool confirms = session->Agent.Mode == AgentMode::Busy ||
                          session->Agent.Mode == AgentMode::StreamsIntoSlowEvents;
    if (!confirms || agent.Program != "FAKE_CODEX" || agent.StreamSent == 0) continue;
    // A worker the plan ended before the stop's answer lost what its agents emitted after
    // it went; the check holds for every other life.
    const base::Time started = agent.Entries.front().At;
    std::optional<base::Time> answered;
    for (const auto& request :
         backend_.Log().Matching("POST", "/worker/sessions/" + agent.Session + "/output")) {
      if (isStoppedReport(request, agent.Session)) {
        answered = request.ReceivedAt;
        break;
      }
    }
    // Only lives ended by the plan and signalled inside the agent's run up to the answer excuse
    // the loss.
    if (!answered || std::ranges::any_of(lives, [&](const WorkerLife& life) {
          return life.EndedByPlan && life.Signalled && *life.Signalled >= started &&
                 *life.Signalled <= *answered;
        }))
      continue;
    std::set<std::string> seen;
    for (const json& event : backend_.State().Events().Events(agent.Session)) {
      // Each event is dumped to JSON text, and every quoted string starting with "c", keys
      // included, is collected; extra strings do no harm, since only c<n> names are looked up.
      const std::string text = event.dump();
      for (std::size_t at = text.find("\"c"); at != std::string::npos;
           at = text.find("\"c", at + 1)) {
        const std::size_t close = text.find('"', at + 1);
        if (close != std::string::npos) seen.insert(text.substr(at + 1, close - at - 1));
      }
    }
    int missing = 0;
    std::string first;
    for (int item = 1; item <= agent.StreamSent; ++item)
      if (!seen.contains("c" + std::to_string(item)) && missing++ == 0)
        first = "c" + std::to_string(item);
    if (missing > 0)
      report_(agent.Session + ": " + std::to_string(missing) + " of the " +
              std::to_string(agent.StreamSent) + " items agent " + std::to_string(agent.PID) +
              " streamed before its stop never reached the backend (the first " + first + ")");
  }
}

// Lists the requests strictly between from and to as offsets from from. The list stops after 16
// entries, and a 17th adds " ..." instead. An empty result reads " nothing", and the leading space
// lets it follow "sent" directly.
std::string InvariantChecker::requestsBetween(base::Time from, base::Time to) const {
  constexpr int kShown = 16;
  std::string text;
  int shown = 0;
  for (const fakebackend::RecordedRequest& request : backend_.Log().All()) {
    if (request.ReceivedAt <= from || request.ReceivedAt >= to) continue;
    if (shown++ == kShown) {
      text += " ...";
      break;
    }
    text +=
        " [+" + Millis(request.ReceivedAt - from) + " " + request.Method + " " + request.Path + "]";
  }
  return text.empty() ? " nothing" : text;
}

// For each worker life, each gap between consecutive polls inside the life, and the gap from its
// last poll to its end, must stay within the poll bound.
void InvariantChecker::PollNeverHeld(const std::vector<Offer>& offers,
                                     const std::vector<WorkerLife>& lives) const {
  const Holds held = holds(offers, lives);
  for (const WorkerLife& life : lives) {
    // A worker told to end stops polling while it shuts down, which has a bound of its
    // own that the driver checks.
    const base::Time end =
        life.Signalled.value_or(life.Ended.value_or(std::chrono::system_clock::now()));
    std::optional<base::Time> previous;
    for (const auto& request : backend_.Log().Matching("GET", "/worker/poll")) {
      // The log holds every life's polls, so only those within this life's span are taken; a life
      // with no polls is not checked, and the wait before a life's first poll is not checked.
      if (request.ReceivedAt < life.Started || request.ReceivedAt > end) continue;
      if (previous) gapWithinBound(life, *previous, request.ReceivedAt, held, "");
      previous = request.ReceivedAt;
    }
    if (previous) gapWithinBound(life, *previous, end, held, "its last ");
  }
}

// which is inserted before the duration in the report, so a gap that ends at the life's end reads
// as "its last" one.
void InvariantChecker::gapWithinBound(const WorkerLife& life, base::Time from, base::Time to,
                                      const Holds& held, const std::string& which) const {
  const std::chrono::milliseconds bound = pollBound(from, to, held);
  if (to - from > bound)
    report_("the worker " + std::to_string(life.PID) + " did not poll for " + which +
            Millis(to - from) + ", bound " + Millis(bound) + "; meanwhile it sent" +
            requestsBetween(from, to));
}

}  // namespace soak
