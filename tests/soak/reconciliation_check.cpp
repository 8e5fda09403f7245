/*
 * Checks, from the fake backend's log and state, each execution the worker asked to reconcile.
 * unsettled takes the ids from the reconcile request paths and keeps those whose execution records
 * the "reconcile-claim-unknown" action. lacks then judges each one against the requests in arrival
 * order: it must have been resolved, observed by a GET after that resolution, and then left out of
 * later polls. Check applies a cutoff at the last life's signal, while Settled applies none.
 */
#include "soak/reconciliation_check.h"

#include <algorithm>
#include <optional>
#include <set>
#include <string_view>

#include "base/text/time.h"

namespace soak {
namespace {

constexpr std::string_view kExecutions = "/worker/session-executions/";
constexpr std::string_view kReconcile = "/reconcile-claim-unknown";

}  // namespace

bool LeftToReconciliation(const fakebackend::FakeExecution& execution) {
  return std::find(execution.Actions.begin(), execution.Actions.end(), "reconcile-claim-unknown") !=
         execution.Actions.end();
}

void ReconciliationCheck::Check(const std::vector<WorkerLife>& lives,
                                const AnomalyReport& report) const {
  // With no lives, or a last life that was never signalled, there is no cutoff and every request
  // counts.
  const base::Time end =
      lives.empty() ? base::Time::max() : lives.back().Signalled.value_or(base::Time::max());
  for (const std::string& what : unsettled(end)) report(what);
}

std::vector<std::string> ReconciliationCheck::unsettled(base::Time until) const {
  const std::vector<fakebackend::RecordedRequest> requests = backend_.Log().All();
  std::set<std::string> asked;
  for (const fakebackend::RecordedRequest& request : requests)
    if (request.ReceivedAt < until && request.Path.starts_with(kExecutions) &&
        request.Path.ends_with(kReconcile))
      asked.insert(request.Path.substr(
          kExecutions.size(), request.Path.size() - kExecutions.size() - kReconcile.size()));
  std::vector<std::string> found;
  for (const std::string& id : asked) {
    std::optional<fakebackend::FakeExecution> execution = backend_.State().Executions().Get(id);
    // An id with no execution, or whose execution lacks the reconcile action, is passed over.
    if (!execution || !LeftToReconciliation(*execution)) continue;
    if (std::string what = lacks(*execution, requests); !what.empty())
      found.push_back("execution " + id + " left to reconciliation " + what);
  }
  return found;
}

std::string ReconciliationCheck::lacks(
    const fakebackend::FakeExecution& execution,
    const std::vector<fakebackend::RecordedRequest>& requests) const {
  if (execution.RecoveryResolvedAt.empty())
    return "was never resolved: the worker did not observe it after it asked";
  const base::Result<base::Time> resolved = base::ParseRFC3339(execution.RecoveryResolvedAt);
  if (!resolved) return "has a resolution time that does not read: " + resolved.error().message();
  const std::string observation = std::string(kExecutions) + execution.ID;
  // Searching from the end finds the worker's latest observation of this execution.
  auto last = std::find_if(requests.rbegin(), requests.rend(), [&](const auto& request) {
    return request.Method == "GET" && request.Path == observation;
  });
  // If the last observation came before the resolution, the worker never saw it resolved.
  if (last == requests.rend() || last->ReceivedAt < *resolved)
    return "was resolved, but the worker did not observe it since, so it cannot know";
  // Counts only polls after the last observation. The first of them may be the poll whose recovery
  // pass made that observation, so one poll proves nothing, while two show a later poll came
  // without it.
  const std::size_t polls = static_cast<std::size_t>(
      std::count_if(requests.rbegin(), last, [](const fakebackend::RecordedRequest& request) {
        return request.Method == "GET" && request.Path == "/worker/poll";
      }));
  if (polls < kPollsAfterTheLastObservation)
    return "was resolved, yet the worker still observed it with " + std::to_string(polls) +
           " poll(s) to follow: it does not forget a resolved recovery";
  return "";
}

}  // namespace soak
