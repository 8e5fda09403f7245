// The poll's rhythm: a worker left alone polls at its interval, or at once when the
// backend took longer than that to answer its previous poll. A poll is late when it
// comes well after that: how long the backend took is the backend's (the fake backend
// shares a loaded machine, and its threads wait their turn for much of an interval
// now and then). A gap is left out when something the worker waits for on its polling
// thread may have stretched it: the commands the poll that opened it brought (their
// event cursors wait for a batch on the wire, their dispatch for a claim or a receipt),
// an agent's open, a queue its agent left full, a backend fault that struck meanwhile,
// or a stall of the whole machine. A poll's lateness leaves out the time its thread
// waited for a processor: a loaded machine may keep that one thread waiting for hundreds
// of milliseconds while the others run. The polls left are judged by how late they came
// in all, not by how many: a worker on a loaded machine delays a few of them by an
// interval or so; a worker that skips polls loses an interval every few polls, and one
// that sleeps loses seconds at once.
#include <algorithm>
#include <cstdio>
#include <optional>
#include <string>

#include "soak/soak_checker.h"

namespace soak {
namespace {

long long milliseconds(std::chrono::nanoseconds duration) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(duration).count();
}

bool dispatching(const fakebackend::RecordedRequest& request) {
  return request.Path.ends_with("/claim") || request.Path.ends_with("/receipt");
}

// Whether a command was offered in (from, to]: the poll at `to` brought it.
bool offeredWithin(const std::vector<Offer>& offers, base::Time from, base::Time to) {
  return std::ranges::any_of(
      offers, [&](const Offer& offer) { return offer.OfferedAt > from && offer.OfferedAt <= to; });
}

}  // namespace

void InvariantChecker::PollKeepsRhythm(const std::vector<Offer>& offers,
                                       const std::vector<WorkerLife>& lives,
                                       const StallWitness& witness) const {
  // A poll this much of an interval later than due is a poll missed, not a late one.
  constexpr double kMissed = 0.85;
  // The time the missed polls may lose in all: an interval for every this many polls left
  // alone, and a few intervals more.
  constexpr int kOneIntervalPer = 10;
  constexpr int kSpareIntervals = 3;
  std::vector<Span> opens = openSpans(offers);
  // A session's control queue that its agent leaves full holds the dispatch of each of
  // its inputs, from the first one offered until its stop is answered.
  for (std::size_t index = 0; index < plan_.Sessions.size(); ++index) {
    if (plan_.Sessions[index].Agent.Mode != AgentMode::FillsTheQueue) continue;
    std::optional<Span> filling;
    for (const Offer& offer : offers) {
      if (offer.Session != static_cast<int>(index) || offer.Kind == StepKind::Start) continue;
      if (!filling) filling = Span{offer.OfferedAt, offer.OfferedAt};
      filling->To = std::max(filling->To, offer.OfferedAt + bounds_.Stop + bounds_.Slack);
    }
    if (filling) opens.push_back(*filling);
  }
  const std::vector<fakebackend::RecordedRequest> requests = backend_.Log().All();
  const std::vector<fakebackend::FaultHit> hits = backend_.Faults().Hits();
  const std::vector<StallWitness::Stall> stalls = witness.Stalls();
  const auto interval = std::chrono::duration_cast<std::chrono::nanoseconds>(bounds_.PollInterval);
  const auto missed = std::chrono::duration_cast<std::chrono::nanoseconds>(interval * kMissed);
  int gaps = 0;
  int stretched = 0;
  int heldBack = 0;  // Late, but no later than their wait for a processor explains.
  std::string late;  // How late each late poll came.
  std::chrono::nanoseconds latest{0};
  std::chrono::nanoseconds lost{0};
  for (const WorkerLife& life : lives) {
    const base::Time end =
        life.Signalled.value_or(life.Ended.value_or(std::chrono::system_clock::now()));
    std::optional<base::Time> previous;
    base::Time due{};      // When the next poll was due.
    bool busy = false;     // The polling thread did more than poll since the previous poll.
    bool brought = false;  // The previous poll brought commands.
    for (const fakebackend::RecordedRequest& request : requests) {
      if (request.ReceivedAt < life.Started || request.ReceivedAt > end) continue;
      if (request.Path != "/worker/poll") {
        busy = busy || dispatching(request);
        continue;
      }
      const base::Time at = request.ReceivedAt;
      bool excused =
          busy || brought || !previous || openingWithin(*previous, at, opens).count() > 0;
      for (const fakebackend::FaultHit& hit : hits)
        excused = excused || (previous && hit.At <= at && hit.At + hit.Applied.Delay >= *previous);
      for (const StallWitness::Stall& stall : stalls)
        excused = excused || (previous && stall.From <= at && stall.To >= *previous);
      if (!excused) {
        ++gaps;
        const std::chrono::nanoseconds lateness =
            at - due - witness.WaitedForProcessor(life.PID, *previous, at);
        if (at - due > missed && lateness <= missed) ++heldBack;
        if (lateness > missed) {
          ++stretched;
          lost += lateness;
          late += " " + std::to_string(milliseconds(lateness));
          latest = std::max(latest, lateness);
        }
      }
      brought = offeredWithin(offers, previous.value_or(life.Started), at);
      previous = at;
      due = std::max(at + interval, request.AnsweredAt.value_or(at));
      busy = false;
    }
  }
  std::printf(
      "soak rhythm: %d of %d polls left alone came late (ms after due, beyond their wait for a "
      "processor:%s); the machine held %d of them back\n",
      stretched, gaps, late.c_str(), heldBack);
  const std::chrono::nanoseconds allowed = interval * (gaps / kOneIntervalPer + kSpareIntervals);
  if (lost > allowed)
    report_("the poll lost its rhythm: " + std::to_string(stretched) + " of " +
            std::to_string(gaps) + " polls that nothing held came over " +
            std::to_string(milliseconds(missed)) + " ms after due, " +
            std::to_string(milliseconds(lost)) + " ms late in all beyond their wait for a " +
            "processor (allowed " + std::to_string(milliseconds(allowed)) + " ms; the latest " +
            std::to_string(milliseconds(latest)) + " ms)");
}

}  // namespace soak
