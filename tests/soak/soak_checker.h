// The invariants a soak run must keep, checked from what the fake backend received and
// what the driver recorded: every stop answered "stopped" within its bound, no command
// left unclaimed or without an answer, a turn nothing disturbed succeeding with its
// answer, each session's events contiguous with every answer once and every streamed
// item delivered, the poll never held past what the delays overlapping it allow.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <functional>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "base/text/time.h"
#include "soak/agent_record.h"
#include "soak/soak_plan.h"
#include "soak/stall_witness.h"
#include "support/fake_backend/fake_backend_server.h"

namespace soak {

// The bounds the worker promises, which the checks hold it to. They are properties of
// the worker, not deadlines of the test.
struct Bounds {
  // A stop ends within the escalation of the agent's process group (interrupt,
  // terminate, kill, each given the drivers' grace of up to 2 s) plus a few seconds,
  // whatever the agent does.
  std::chrono::milliseconds Stop{9000};
  // What a worker on a loaded machine under the sanitizers may add to any bound.
  std::chrono::milliseconds Slack{5000};
  // A terminated worker exits within this, its agents ended. An agent whose turn is
  // under way takes most of it when it ignores both its cancel and the signals: the
  // cancel's grace (2 s) and the escalation's (2 s each for interrupt and terminate)
  // before the kill. On a loaded machine the Slack comes on top, as on every bound.
  std::chrono::milliseconds Terminate{10'000};
  // How much the worker's peak memory may grow over one of its lives, whatever its
  // agents send: this much, and MemoryPerEvent more for each event it sent meanwhile.
  // The unchanged worker grows by under 40 MiB over a few events or a flood of two
  // thousand, so a leak of an event's worth of memory shows within a hundred events.
  std::size_t MemoryGrowth = std::size_t{64} << 20;
  std::size_t MemoryPerEvent = std::size_t{16} << 10;
  // How long the polling thread waits for room in a session's full control queue
  // before it answers the input as not delivered: once per agent that reads no input.
  std::chrono::milliseconds QueueRoomWait{5000};
  // The worker's own cadence.
  std::chrono::milliseconds PollInterval{100};
  // An agent that does not open within this is given up on, and its start fails.
  std::chrono::milliseconds AgentOpen{30'000};
  // One request never takes longer than this, however long the backend holds it.
  std::chrono::milliseconds RequestLimit{45'000};
};

// A command the driver offered.
struct Offer {
  int Session = -1;
  StepKind Kind = StepKind::Start;
  std::string CommandID;
  std::string ExecutionID;  // Empty for a stop.
  base::Time OfferedAt{};
  int Life = 0;           // The worker's life (0 the first) it was offered to.
  bool Boundary = false;  // An input that comes as a turn boundary's.
  // Offered again later, as the backend hands out again what was not acknowledged (the
  // later offer is the one checked), or withdrawn, as a start or input its session's
  // stop overtook.
  bool Superseded = false;
};

// When the command was first offered (it may have been offered again since).
base::Time FirstOffered(const Offer& offer, const std::vector<Offer>& offers);

// One run of the worker process, from its start to its end.
struct WorkerLife {
  pid_t PID = -1;
  base::Time Started{};
  std::optional<base::Time> Ended;
  // When the driver signalled it to end: from then on it shuts down and polls no more.
  std::optional<base::Time> Signalled;
  // Ended mid-run by the plan's kill -9 or SIGTERM, so that what it held may be lost;
  // not the end of the run, by which everything should have been answered.
  bool EndedByPlan = false;
  // The signal the driver ended it with (SIGKILL or SIGTERM); 0 while it runs.
  int Signal = 0;
  // Killed by SIGKILL: the marks, by session, its journal held for the next life
  // (journal_marks.h).
  std::map<std::string, std::set<std::string>> Journalled;
};

using AnomalyReport = std::function<void(const std::string& what)>;

class InvariantChecker {
 public:
  InvariantChecker(const Plan& plan, const Bounds& bounds, fakebackend::FakeBackendServer& backend,
                   AnomalyReport report);

  // Each stop was answered "stopped", within the stop bound of the first poll that
  // could carry it (which delays on other sessions' sends do not widen: one session's
  // answer never waits for another's events), and, once the worker took it (its
  // receipt), within a bound that only its own session's agent, opens and routes widen,
  // unless the worker died holding it.
  void StopsAnswered(const std::vector<Offer>& offers, const std::vector<WorkerLife>& lives) const;
  // Each start and input offered to a worker that lived on ended exactly once (or was
  // left to the backend's reconciliation, or, a turn boundary's input that no live
  // session could take, answered by an error report), and was claimed at most once; one
  // that succeeded is never reported failing after.
  void CommandsAnswered(const std::vector<Offer>& offers,
                        const std::vector<WorkerLife>& lives) const;
  // Each session's events are numbered without gap in batches that follow each other,
  // and every final answer the backend was told of (whatever the turn's outcome) is
  // among them exactly once.
  void EventsContiguous() const;
  // Each turn of an agent that answers every turn, which no stop, worker end or
  // backend fault on its own routes touched while it ran, succeeded with an answer (that
  // it is exactly the answer of the agent turn that took its prompt, the agents' records
  // tell: AgentRecordChecks, CheckTurnAnswers).
  void UntouchedTurnsSucceeded(const std::vector<Offer>& offers,
                               const std::vector<WorkerLife>& lives) const;
  // Every item a codex agent streamed before it confirmed its session's stop reached the
  // backend, unless the plan ended the worker it ran under before that stop's answer.
  void StreamsDelivered(const std::vector<AgentRecord>& agents,
                        const std::vector<WorkerLife>& lives) const;
  // The gaps between polls within one worker life stay within the interval plus what
  // the agents' opens, the waits for room in full queues and the injected delays
  // overlapping the gap may add.
  void PollNeverHeld(const std::vector<Offer>& offers, const std::vector<WorkerLife>& lives) const;

  // Polls that nothing held come at the interval: few of the gaps between them that no
  // dispatch, open, backend fault or stall of the machine overlaps are stretched to a
  // missed poll's length, once the time the machine kept the polling thread waiting for
  // a processor is taken off.
  void PollKeepsRhythm(const std::vector<Offer>& offers, const std::vector<WorkerLife>& lives,
                       const StallWitness& witness) const;

  // The agents the fakes logged, for the checks after the run: a slow handshake holds the
  // worker only in a later life that opened its agent again, not for every later life.
  void KnowAgents(const std::vector<AgentRecord>& agents);

  // A terminal commit the backend still held when the worker was killed outright left
  // before the worker knew its answer: a later life sends it again, as only a commit
  // journalled before it left can be.
  void HeldCommitsSentAgain(const std::vector<WorkerLife>& lives) const;

  // Whether every stop offered (and not offered again since) was answered "stopped",
  // or held by a worker the plan ended.
  bool AllStopsAnswered(const std::vector<Offer>& offers,
                        const std::vector<WorkerLife>& lives) const;
  // Whether this stop was answered "stopped".
  bool StopAnswered(const Offer& offer) const;
  // Whether an error report that names the command reached the backend.
  bool AnsweredByAnErrorReport(const Offer& offer) const;
  // Whether a stop offered is already past its bound unanswered: the run has broken
  // an invariant, and waiting longer would only say how late the answer comes.
  bool AnyStopOverdue(const std::vector<Offer>& offers, const std::vector<WorkerLife>& lives) const;

  // How long a stop may take to be answered, and how long the worker may go without
  // polling, over the wait from `from` to `to`. Dispatch runs on the polling thread, so
  // the opens of the offered starts that overlap the wait hold both and count too. Only
  // what overlaps the wait excuses it, never a delay elsewhere in the run.
  std::chrono::milliseconds StopBound(base::Time from, base::Time to,
                                      const std::vector<Offer>& offers,
                                      const std::vector<WorkerLife>& lives) const;
  std::chrono::milliseconds PollBound(base::Time from, base::Time to,
                                      const std::vector<Offer>& offers) const;

 private:
  struct Span {
    base::Time From;
    base::Time To;
    int Session = -1;  // The plan's session whose agent the span waits on.
  };
  // What may hold the worker, as spans of the run: the agents' opens (openSpans), the
  // waits for room in full control queues (roomSpans) and the slow handshakes
  // (handshakeSpans).
  struct Holds {
    std::vector<Span> Opens;
    std::vector<Span> Rooms;
    std::vector<Span> Handshakes;
  };
  Holds holds(const std::vector<Offer>& offers, const std::vector<WorkerLife>& lives) const;
  // The waits for room in a full control queue: from the first poll after each input
  // offered to an agent that fills its queue, which carries it, for the wait's length;
  // merged, as the polling thread waits for one input at a time.
  std::vector<Span> roomSpans(const std::vector<Offer>& offers) const;
  // When a slow-handshake agent may be opening: its start's opens, and, in each later
  // worker life, from the life's start to its handshake's end once its agent was opened
  // again (until the agents are known, each later life's first AgentOpen).
  std::vector<Span> handshakeSpans(const std::vector<Span>& opens,
                                   const std::vector<WorkerLife>& lives) const;
  // The handshake delay of each session one of whose handshake spans overlaps the wait.
  std::chrono::milliseconds handshakesWithin(base::Time from, base::Time to,
                                             const std::vector<Span>& handshakes) const;
  // Which injected delays may hold a wait.
  enum class DelayRoutes {
    All,
    // The poll's: all but the routes the sessions' own threads send on (events,
    // terminal commits), unless the polling thread dispatched a command of that session
    // within the wait (a start's first events go with its dispatch).
    PollingThread,
    // A stop's, until the worker took it: all but other sessions' (their events and
    // reports), though their commands' claims and receipts, which the polling thread
    // dispatches in order, count.
    StopCarried,
    // A stop's once the worker took it: its own session's routes alone.
    SessionOwn,
  };
  // How much of the wait the injected reply delays (each up to the request limit) on the
  // routes `routes` names covered, joined where they overlap: the delays of `session`'s
  // stop.
  std::chrono::milliseconds injectedDelaysWithin(base::Time from, base::Time to, DelayRoutes routes,
                                                 int session = -1) const;
  // When the worker was opening the agents of the offered starts: from a start's claim
  // to its execution's next request (it started, or failed to), at most AgentOpen.
  std::vector<Span> openSpans(const std::vector<Offer>& offers) const;
  // The spans joined where they overlap, in order (their sessions no longer told apart).
  static std::vector<Span> joined(std::vector<Span> spans);
  // How much of the wait the spans (opens, or room waits) cover.
  static std::chrono::milliseconds openingWithin(base::Time from, base::Time to,
                                                 const std::vector<Span>& opens);
  std::chrono::milliseconds stopBound(base::Time from, base::Time to, const Holds& held,
                                      int session) const;
  // The bound from a stop's receipt to its answer: as stopBound, without the holds of
  // other sessions (their opens, handshakes and waits for room), which come before it.
  std::chrono::milliseconds stopBoundOnceTaken(base::Time from, base::Time to, const Holds& held,
                                               int session) const;
  // The last receipt of the stop before its answer, if any and if its reply reached the
  // worker.
  std::optional<base::Time> lastReceipt(
      const Offer& offer, base::Time answered,
      const std::vector<fakebackend::RecordedRequest>& requests) const;
  std::chrono::milliseconds pollBound(base::Time from, base::Time to, const Holds& held) const;
  void gapWithinBound(const WorkerLife& life, base::Time from, base::Time to, const Holds& held,
                      const std::string& which) const;
  // What the worker asked of the backend between two times, each with its time from
  // the first: where a held poll spent its time.
  std::string requestsBetween(base::Time from, base::Time to) const;
  bool diedHolding(const Offer& offer, base::Time until,
                   const std::vector<WorkerLife>& lives) const;
  // The first poll after the stop was offered, which could carry it, and the
  // "stopped" report that answered it; either may be missing.
  struct StopTimes {
    std::optional<base::Time> Carried;
    std::optional<base::Time> Answered;
    // The last of the session's events POSTs between the two: the answer follows them.
    std::optional<base::Time> LastEvents;
  };
  StopTimes stopTimes(const Offer& offer,
                      const std::vector<fakebackend::RecordedRequest>& requests) const;
  // Whether a poll whose reply was lost (or held past the request limit) may have
  // taken this command with it.
  bool pollLost(const Offer& offer) const;
  // Reports an error report that names the succeeded command after its success reached
  // the backend.
  void noErrorAfterSuccess(const Offer& offer) const;
  // Whether a stop of the session, a worker's end or a backend fault on the session's own
  // routes came between `from` and `to`.
  bool touched(int session, base::Time from, base::Time to, const std::vector<Offer>& offers,
               const std::vector<WorkerLife>& lives) const;

  const Plan& plan_;
  Bounds bounds_;
  fakebackend::FakeBackendServer& backend_;
  AnomalyReport report_;
  // Once known (KnowAgents): each agent's session and when it started.
  std::optional<std::vector<std::pair<int, base::Time>>> agentStarts_;
};

}  // namespace soak
