// The poll's rhythm: a worker left alone polls at its interval. A gap is left out when
// something the worker waits for on its polling thread may have stretched it: a
// dispatch (a claim or a receipt within it), an agent's open, a backend fault that
// struck meanwhile. Of the gaps left, a worker on a loaded machine stretches a few; a
// worker that skips polls stretches one in every few.
#include <cstdio>
#include <string>

#include "soak/soak_checker.h"

namespace soak {
namespace {

bool dispatching(const fakebackend::RecordedRequest& request) {
  return request.Path.ends_with("/claim") || request.Path.ends_with("/receipt");
}

}  // namespace

void InvariantChecker::PollKeepsRhythm(const std::vector<Offer>& offers,
                                       const std::vector<WorkerLife>& lives) const {
  // A gap this much longer than the interval is a poll missed, not a late one.
  constexpr double kMissed = 1.7;
  // Load stretches at most one gap in this many; enough gaps to tell.
  constexpr int kStretchedAtMostOneIn = 10;
  constexpr int kEnoughGaps = 30;
  const std::vector<Span> opens = openSpans(offers);
  const std::vector<fakebackend::RecordedRequest> requests = backend_.Log().All();
  const std::vector<fakebackend::FaultHit> hits = backend_.Faults().Hits();
  const auto missed = std::chrono::duration_cast<std::chrono::nanoseconds>(
      bounds_.PollInterval * kMissed);
  int gaps = 0;
  int stretched = 0;
  std::string longest;
  std::chrono::nanoseconds longestGap{0};
  for (const WorkerLife& life : lives) {
    const base::Time end =
        life.Signalled.value_or(life.Ended.value_or(std::chrono::system_clock::now()));
    std::optional<base::Time> previous;
    bool busy = false;  // The polling thread did more than poll since the previous poll.
    for (const fakebackend::RecordedRequest& request : requests) {
      if (request.ReceivedAt < life.Started || request.ReceivedAt > end) continue;
      if (request.Path != "/worker/poll") {
        busy = busy || dispatching(request);
        continue;
      }
      const base::Time at = request.ReceivedAt;
      bool excused = busy || !previous || openingWithin(*previous, at, opens).count() > 0;
      for (const fakebackend::FaultHit& hit : hits)
        excused = excused || (previous && hit.At <= at && hit.At + hit.Applied.Delay >= *previous);
      if (!excused) {
        ++gaps;
        if (at - *previous > missed) {
          ++stretched;
          if (at - *previous > longestGap) {
            longestGap = at - *previous;
            longest = std::to_string(
                std::chrono::duration_cast<std::chrono::milliseconds>(longestGap).count());
          }
        }
      }
      previous = at;
      busy = false;
    }
  }
  std::printf("soak rhythm: %d of %d polls left alone came late\n", stretched, gaps);
  if (gaps >= kEnoughGaps && stretched * kStretchedAtMostOneIn > gaps)
    report_("the poll lost its rhythm: " + std::to_string(stretched) + " of " +
            std::to_string(gaps) + " gaps between polls that nothing held were longer than " +
            std::to_string(kMissed) + " intervals (the longest " + longest + " ms)");
}

}  // namespace soak
