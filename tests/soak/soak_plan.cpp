#include "soak/soak_plan.h"

#include <signal.h>

#include <algorithm>
#include <random>
#include <span>
#include <string>
#include <string_view>

namespace soak {
namespace {

// A request held this long outlives the worker's own limit on one request.
constexpr std::chrono::milliseconds kHeld{50'000};

// The claim of a command's execution: one route per session and turn boundary.
constexpr const char* kClaimRoute = "/worker/sessions/*/turn-boundaries/*/session-executions/claim";

// The routes a fault may hit, with the method they are sent with.
struct FaultRoute {
  const char* Method;
  const char* Path;
};
constexpr FaultRoute kFaultRoutes[] = {
    {"GET", "/worker/poll"},        {"POST", "/worker/sessions/*/events"},
    {"POST", kClaimRoute},          {"POST", "/worker/session-executions/*"},
    {"POST", "/worker/sessions/*"}, {"POST", "/worker/commands/*"},
};

int uniform(std::mt19937_64& random, int low, int high) {
  return std::uniform_int_distribution<int>(low, high)(random);
}

// A backend sends a success only for what it has done, so a success cut short or
// dropped after its headers comes only with a request that changes nothing: a POST
// whose reply breaks is either cut from a failure (a proxy's, say) or lost after the
// backend did it.
fakebackend::Fault drawFault(std::mt19937_64& random, const PlanLimits& limits, bool changes,
                             std::string& description) {
  fakebackend::Fault fault;
  fault.Times = uniform(random, 1, 3);
  switch (uniform(random, 0, 6)) {
    case 0: {
      fault.Kind = fakebackend::FaultKind::Delay;
      fault.Delay = std::chrono::milliseconds(
          uniform(random, 100, static_cast<int>(limits.LongestDelay.count())));
      description = "delayed " + std::to_string(fault.Delay.count()) + " ms";
      break;
    }
    case 1: {
      fault = fakebackend::StatusFault(std::vector<int>{500, 502, 503}[uniform(random, 0, 2)], "",
                                       "soak: backend failure");
      description = "failed " + std::to_string(fault.Status);
      break;
    }
    case 2:
      fault = fakebackend::StatusFault(409, "conflict", "soak: conflict");
      description = "failed 409";
      break;
    case 3:
      fault = fakebackend::StatusFault(429, "", "soak: slow down");
      fault.RetryAfter = "1";
      description = "failed 429";
      break;
    case 4:
      fault.Kind = fakebackend::FaultKind::Cut;
      fault.Status = changes ? 502 : 200;
      fault.Size = 4096;
      fault.Body = R"({"commands":[)";
      description = "cut mid-reply";
      break;
    case 5:
      fault.Kind = fakebackend::FaultKind::LostReply;
      description = "reply lost";
      break;
    default:
      if (limits.HoldPastRequestLimit) {
        fault.Kind = fakebackend::FaultKind::Delay;
        fault.Delay = kHeld;
        description = "held";
      } else {
        fault.Kind = changes ? fakebackend::FaultKind::LostReply : fakebackend::FaultKind::Drop;
        description = changes ? "reply lost" : "dropped";
      }
      break;
  }
  description += " x" + std::to_string(fault.Times);
  return fault;
}

// The hostile cases' sizes: more inputs than a session's control queue holds (33), each
// about 100 KB; an event stream of about 50 items a second, each of its session's
// event batches answered this late.
constexpr int kQueueSlots = 33;
constexpr std::size_t kQueueInputBytes = 100 * 1024;
constexpr int kStreamEveryMs = 20;
constexpr std::chrono::milliseconds kSlowEvents{100};

// An ordinary session: a drawn tool and mode, a few inputs, then its stop.
void drawOrdinary(std::mt19937_64& random, const PlanLimits& limits, SessionPlan& session,
                  std::int64_t at, std::vector<Step>& steps, int index) {
  session.Agent.Tool = kAgentTools[uniform(random, 0, std::size(kAgentTools) - 1)];
  session.Agent.Mode = kAgentModes[uniform(random, 0, std::size(kAgentModes) - 1)];
  session.Agent.EveryMs = uniform(random, 20, 50);
  if (session.Agent.Mode == AgentMode::SlowHandshake)
    session.Agent.HandshakeDelay = std::chrono::milliseconds(
        uniform(random, 500, static_cast<int>(limits.LongestHandshake.count())));
  // An agent that does not read gets at least one input, far larger than a pipe
  // holds, soon enough to reach it during its start turn: the stop that follows then
  // comes while the worker is still writing it.
  const bool deaf = session.Agent.Mode == AgentMode::NotReading;
  session.Inputs = uniform(random, deaf ? 1 : 0, 2);
  session.InputBytes = deaf ? 300 * 1024 : 64;
  for (int input = 0; input < session.Inputs; ++input) {
    at += uniform(random, 1, deaf ? 10 : 25);
    steps.push_back({at, StepKind::Input, index});
  }
  at += uniform(random, deaf ? 5 : 1, 40);
  steps.push_back({at, StepKind::Stop, index});
}

// One of the hostile cases, with the inputs, faults and stop that make it bite.
void drawHostileCase(std::mt19937_64& random, AgentMode mode, Plan& plan, SessionPlan& session,
                     std::int64_t at, int index) {
  session.Agent.Mode = mode;
  session.Agent.EveryMs = kStreamEveryMs;
  int inputGap = 1;
  int stopAfter = uniform(random, 5, 10);
  switch (mode) {
    case AgentMode::FillsTheQueue:
      session.Agent.Tool = kAgentTools[0];
      session.Inputs = uniform(random, kQueueSlots + 1, kQueueSlots + 8);
      session.InputBytes = kQueueInputBytes;
      break;
    case AgentMode::StreamsIntoSlowEvents: {
      session.Agent.Tool = kAgentTools[1];
      stopAfter = uniform(random, 20, 40);
      fakebackend::Fault late;
      late.Kind = fakebackend::FaultKind::Delay;
      late.Delay = kSlowEvents;
      late.Times = 0;
      plan.Faults.push_back({{"POST", "/worker/sessions/" + session.ID + "/events"},
                             late,
                             "POST " + session.ID + " events delayed 100 ms, every batch",
                             0});
      break;
    }
    default:  // TypedIntoRunningTurn: the input comes while the first turn still runs.
      session.Agent.Tool = kAgentTools[3];
      session.Agent.EveryMs = uniform(random, 20, 40);
      session.Inputs = 1;
      session.InputBytes = 64;
      inputGap = uniform(random, 3, 8);
      stopAfter = uniform(random, 60, 80);
      break;
  }
  for (int input = 0; input < session.Inputs; ++input) {
    at += inputGap;
    plan.Steps.push_back({at, StepKind::Input, index});
  }
  plan.Steps.push_back({at + stopAfter, StepKind::Stop, index});
}

// The protocol steps at which the driver may end the worker: the fault that marks the
// step, and how long after it strikes the end comes.
struct EndStep {
  const char* Path;
  const char* What;
  std::chrono::milliseconds After;
};
constexpr EndStep kEndSteps[] = {
    {"/worker/session-executions/*/terminal-commit", "a terminal commit it answered", {}},
    {"/worker/sessions/*/events", "an events POST it holds", std::chrono::milliseconds(300)},
    {"/worker/commands/*/receipt", "a stop's grace", std::chrono::milliseconds(500)},
    {"/worker/sessions/*/output", "a report it failed, journalled and queued", {}},
};

// The terminal commit the backend holds: the worker ends while the backend has the
// commit and it has no answer, so that only its journal tells the next life the
// commit left.
fakebackend::Fault heldCommit() {
  fakebackend::Fault held;
  held.Kind = fakebackend::FaultKind::Delay;
  held.Delay = std::chrono::milliseconds(2000);
  return held;
}
constexpr std::chrono::milliseconds kIntoHeldCommit{300};

// Ends the worker with `signal` once `fault` struck, `after` it.
void endAt(Plan& plan, FaultPlan fault, int signal, std::chrono::milliseconds after,
           const std::string& how, const std::string& what) {
  fault.Description = "POST " + fault.Route.Path + " " + how + " x1 at poll " +
                      std::to_string(fault.AtPoll) + ", then " +
                      (signal == SIGKILL ? "kill -9" : "SIGTERM") + " in " + what;
  plan.End =
      ProtocolEnd{.Fault = static_cast<int>(plan.Faults.size()), .Signal = signal, .After = after};
  plan.Faults.push_back(std::move(fault));
}

// Half the runs end the worker at one of kEndSteps, armed at some moment of the run.
// Half of the others are killed outright while the backend holds a terminal commit,
// armed in the first quarter of the run so that some turn's commit comes after it: a
// commit the worker sent unjournalled is then lost to the next life. That kill is drawn
// only where no other end was, so that the runs ending at kEndSteps stay as they were.
void drawProtocolEnd(std::mt19937_64& random, std::int64_t lastPoll, Plan& plan) {
  FaultPlan fault;
  if (uniform(random, 0, 1) == 0) {
    if (uniform(random, 0, 1) == 0) return;
    fault.Route = {"POST", kEndSteps[0].Path};
    fault.Fault = heldCommit();
    fault.AtPoll = uniform(random, 1, static_cast<int>(std::max<std::int64_t>(1, lastPoll / 4)));
    return endAt(plan, std::move(fault), SIGKILL, kIntoHeldCommit, "held 2000 ms",
                 "a terminal commit it holds");
  }
  const EndStep& step = kEndSteps[uniform(random, 0, std::size(kEndSteps) - 1)];
  const int signal = uniform(random, 0, 1) == 0 ? SIGKILL : SIGTERM;
  fault.Route = {"POST", step.Path};
  std::string how;
  if (std::string_view(step.Path).ends_with("/events")) {
    fault.Fault.Kind = fakebackend::FaultKind::Delay;
    fault.Fault.Delay = std::chrono::milliseconds(2000);
    how = "held 2000 ms";
  } else if (std::string_view(step.Path).ends_with("/receipt")) {
    fault.Fault.Kind = fakebackend::FaultKind::Delay;
    fault.Fault.Delay = std::chrono::milliseconds(1);
    how = "marked";
  } else if (uniform(random, 0, 1) == 0) {
    fault.Fault = fakebackend::StatusFault(503, "", "soak: backend failure");
    how = "failed 503";
  } else {
    fault.Fault.Kind = fakebackend::FaultKind::Cut;
    fault.Fault.Status = 502;
    fault.Fault.Size = 4096;
    fault.Fault.Body = "{";
    how = "cut mid-reply";
  }
  fault.AtPoll = uniform(random, 1, static_cast<int>(lastPoll));
  // Half the terminal commits are held instead.
  std::chrono::milliseconds after = step.After;
  std::string what = step.What;
  if (std::string_view(step.Path).ends_with("/terminal-commit") && uniform(random, 0, 1) == 1) {
    fault.Fault = heldCommit();
    how = "held 2000 ms";
    after = kIntoHeldCommit;
    what = "a terminal commit it holds";
  }
  endAt(plan, std::move(fault), signal, after, how, what);
}

// When a session starts and is stopped, in polls.
struct SessionSpan {
  std::int64_t Start = 0;
  std::int64_t Stop = 0;
  std::vector<std::int64_t> Inputs;
};

SessionSpan spanOf(const Plan& plan, int session) {
  SessionSpan span;
  for (const Step& step : plan.Steps) {
    if (step.Session != session) continue;
    if (step.Kind == StepKind::Start) span.Start = step.AtPoll;
    if (step.Kind == StepKind::Stop) span.Stop = step.AtPoll;
    if (step.Kind == StepKind::Input) span.Inputs.push_back(step.AtPoll);
  }
  return span;
}

// An agent that sends events all through its first turn, until its stop.
bool streams(const AgentPlan& agent) {
  return agent.Mode == AgentMode::Busy || agent.Mode == AgentMode::StreamsIntoSlowEvents ||
         agent.Mode == AgentMode::IgnoresStop;
}

// How long another session's events are held while a session is stopped: longer than a
// stop may take, so that a stop answered only once they went is seen to be late.
constexpr std::chrono::milliseconds kOthersEventsHeld{20'000};

// Another writer's event in one session's log, at a moment that its worker sends more
// events after: while a codex streams its items, else before one of the session's inputs,
// else once the session started.
void drawConflict(std::mt19937_64& random, Plan& plan) {
  std::vector<int> streaming;
  std::vector<int> typedInto;
  for (int index = 0; index < static_cast<int>(plan.Sessions.size()); ++index) {
    const AgentPlan& agent = plan.Sessions[index].Agent;
    if (streams(agent) && std::string_view(agent.Tool.Program) == "fake-codex")
      streaming.push_back(index);
    if (plan.Sessions[index].Inputs > 0) typedInto.push_back(index);
  }
  int session = 0;
  std::int64_t at = 0;
  if (!streaming.empty()) {
    session = streaming[uniform(random, 0, static_cast<int>(streaming.size()) - 1)];
    const SessionSpan span = spanOf(plan, session);
    at = uniform(random, static_cast<int>(span.Start) + 2,
                 static_cast<int>(std::max(span.Start + 2, span.Stop - 1)));
  } else if (!typedInto.empty()) {
    session = typedInto[uniform(random, 0, static_cast<int>(typedInto.size()) - 1)];
    const SessionSpan span = spanOf(plan, session);
    at = std::max(span.Start + 1, span.Inputs.front() - 1);
  } else {
    session = uniform(random, 0, static_cast<int>(plan.Sessions.size()) - 1);
    at = spanOf(plan, session).Start + 1;
  }
  plan.Steps.push_back({at, StepKind::BackendEvent, session});
}

// One session's stop while another session's events are held for longer than a stop
// takes: the stop's answer must not wait for them.
void drawOthersEventsHeld(std::mt19937_64& random, Plan& plan) {
  std::vector<std::pair<int, int>> pairs;  // {stopped, streaming}.
  for (int stopped = 0; stopped < static_cast<int>(plan.Sessions.size()); ++stopped) {
    const SessionSpan at = spanOf(plan, stopped);
    for (int other = 0; other < static_cast<int>(plan.Sessions.size()); ++other) {
      const SessionSpan span = spanOf(plan, other);
      if (other != stopped && streams(plan.Sessions[other].Agent) && span.Start + 2 < at.Stop &&
          span.Stop > at.Stop)
        pairs.emplace_back(stopped, other);
    }
  }
  if (pairs.empty()) return;
  const auto [stopped, other] = pairs[uniform(random, 0, static_cast<int>(pairs.size()) - 1)];
  FaultPlan held;
  held.Route = {"POST", "/worker/sessions/" + plan.Sessions[other].ID + "/events"};
  held.Fault.Kind = fakebackend::FaultKind::Delay;
  held.Fault.Delay = kOthersEventsHeld;
  held.AtPoll = std::max<std::int64_t>(1, spanOf(plan, stopped).Stop - 1);
  held.Description = "POST " + plan.Sessions[other].ID + " events held " +
                     std::to_string(kOthersEventsHeld.count()) + " ms x1 at poll " +
                     std::to_string(held.AtPoll) + ", as " + plan.Sessions[stopped].ID +
                     " is stopped";
  plan.Faults.push_back(std::move(held));
}

// A streaming session's own events held for a while just before its stop, so that the
// stop finds a backlog behind the slow backend and results the worker has not taken yet,
// which it must journal before it answers.
void drawBacklogAtStop(std::mt19937_64& random, Plan& plan) {
  constexpr std::chrono::milliseconds kBacklogHeld{2'500};
  std::vector<int> streaming;
  for (int index = 0; index < static_cast<int>(plan.Sessions.size()); ++index) {
    const SessionSpan span = spanOf(plan, index);
    if (streams(plan.Sessions[index].Agent) && span.Stop > span.Start + 2)
      streaming.push_back(index);
  }
  if (streaming.empty()) return;
  const int session = streaming[uniform(random, 0, static_cast<int>(streaming.size()) - 1)];
  FaultPlan held;
  held.Route = {"POST", "/worker/sessions/" + plan.Sessions[session].ID + "/events"};
  held.Fault.Kind = fakebackend::FaultKind::Delay;
  held.Fault.Delay = kBacklogHeld;
  held.Fault.Times = 3;
  held.AtPoll = std::max<std::int64_t>(1, spanOf(plan, session).Stop - 1);
  held.Description = "POST " + plan.Sessions[session].ID + " events held " +
                     std::to_string(kBacklogHeld.count()) + " ms x3 at poll " +
                     std::to_string(held.AtPoll) + ", just before its stop";
  plan.Faults.push_back(std::move(held));
}

// SIGTERM while a codex that answers its typed input late streams on: the driver,
// waiting for that answer, has read ahead of what the worker took when the signal ends
// the session's context. Not for one that ignores its interrupt, whose stop comes while
// it is late. At most one terminate in a run.
void drawTerminateWhileReadAhead(std::mt19937_64& random, Plan& plan) {
  const bool terminated = std::ranges::any_of(
      plan.Steps, [](const Step& step) { return step.Kind == StepKind::Terminate; });
  if (terminated) return;
  for (int index = 0; index < static_cast<int>(plan.Sessions.size()); ++index) {
    const SessionSpan span = spanOf(plan, index);
    const AgentPlan& agent = plan.Sessions[index].Agent;
    if (agent.SteerDelay.count() == 0 || agent.IgnoresInterrupt || span.Inputs.empty()) continue;
    // Well within the answer's delay (some thirty polls) of the poll that carries the input.
    plan.Steps.push_back({span.Inputs.front() + uniform(random, 3, 10), StepKind::Terminate, -1});
    return;
  }
}

// A session of its own, of this tool and mode, started and stopped at these polls.
SessionPlan& addSession(Plan& plan, const AgentTool& tool, AgentMode mode, std::int64_t start,
                        std::int64_t stop) {
  const int index = static_cast<int>(plan.Sessions.size());
  SessionPlan& session = plan.Sessions.emplace_back();
  session.ID = "soak" + std::to_string(plan.Seed) + "-s" + std::to_string(index + 1);
  session.Agent.Tool = tool;
  session.Agent.Mode = mode;
  plan.Steps.push_back({start, StepKind::Start, index});
  plan.Steps.push_back({stop, StepKind::Stop, index});
  return session;
}

SessionPlan& addCodexSession(Plan& plan, AgentMode mode, std::int64_t start, std::int64_t stop) {
  return addSession(plan, kAgentTools[1], mode, start, stop);
}

// The last poll of the plan's steps, and no earlier than `least`.
int lastPollOf(const Plan& plan, std::int64_t least) {
  std::int64_t last = least;
  for (const Step& step : plan.Steps) last = std::max(last, step.AtPoll);
  return static_cast<int>(last);
}

// How late the streaming guard codex answers its typed input.
constexpr std::chrono::milliseconds kSlowSteer{3000};

// Two sessions every plan has, so that each seed runs the paths that the base draw takes
// only now and then: a silent codex whose turn ends, answered, just as its stop's
// interrupt reaches it (the stop finds the turn over), and a codex that streams its items
// through most of the run (a numbering conflict in its events, a backlog at its stop,
// other sessions' stops while its events are held) and answers the input typed into its
// turn late: in one run in two it ignores its stop's interrupt, which comes while that
// answer is late (a stop closed after its grace, the driver holding what it read
// meanwhile), in the other a SIGTERM comes while it is late. Both come within the base
// plan's span of polls, so that the run is no longer.
void addGuardSessions(std::mt19937_64& random, Plan& plan) {
  const int last = lastPollOf(plan, 30);
  const int silentStart = uniform(random, 1, last / 2);
  addCodexSession(plan, AgentMode::Silent, silentStart,
                  uniform(random, silentStart + 5, std::max(silentStart + 5, last)))
      .Agent.Answer = InterruptAnswer::NoActiveTurn;
  const int streamStart = uniform(random, 1, 10);
  const int streamStop =
      uniform(random, std::max(streamStart + 20, last * 2 / 3), std::max(streamStart + 20, last));
  SessionPlan& streaming = addCodexSession(plan, AgentMode::Busy, streamStart, streamStop);
  streaming.Agent.EveryMs = uniform(random, 20, 50);
  streaming.Agent.IgnoresInterrupt = uniform(random, 0, 1) == 0;
  streaming.Agent.SteerDelay = kSlowSteer;
  streaming.Agent.Answer = InterruptAnswer::TurnInterrupted;
  streaming.Inputs = 1;
  streaming.InputBytes = 64;
  // One that ignores its interrupt is stopped while its answer to the input is late, so
  // that the driver has read ahead all through the stop's grace; another's input comes
  // while it streams, for a SIGTERM (drawTerminateWhileReadAhead).
  const int input = streaming.Agent.IgnoresInterrupt
                        ? streamStop - uniform(random, 2, 8)
                        : uniform(random, streamStart + 3, streamStop - 15);
  plan.Steps.push_back({input, StepKind::Input, static_cast<int>(plan.Sessions.size()) - 1});
}

// Whether a codex agent's first turn runs until its stop, answered only then: its
// "no active turn" ends that turn with the first turn's answer.
bool firstTurnRunsUntilItsStop(const AgentPlan& agent) {
  return std::string_view(agent.Tool.Program) == "fake-codex" && !agent.IgnoresInterrupt &&
         (agent.Mode == AgentMode::Busy || agent.Mode == AgentMode::Silent ||
          agent.Mode == AgentMode::StreamsIntoSlowEvents);
}

// How the agent answers an interrupt: a shape its tool's protocol allows.
void drawAnswer(std::mt19937_64& random, AgentPlan& agent) {
  const std::span<const InterruptAnswer> answers = InterruptAnswersOf(agent.Tool);
  agent.Answer = answers[uniform(random, 0, static_cast<int>(answers.size()) - 1)];
  if (agent.Answer == InterruptAnswer::NoActiveTurn && !firstTurnRunsUntilItsStop(agent))
    agent.Answer = InterruptAnswer::TurnInterrupted;
}

// The last poll at which the plan ends the worker (or arms the fault that ends it): a
// session started after it runs in the worker's last life.
int lastWorkerEnd(const Plan& plan) {
  std::int64_t ended = 0;
  for (const Step& step : plan.Steps)
    if (step.Kind == StepKind::Kill || step.Kind == StepKind::Terminate)
      ended = std::max(ended, step.AtPoll);
  if (plan.End) ended = std::max(ended, plan.Faults[plan.End->Fault].AtPoll);
  return static_cast<int>(ended);
}

// A busy agent of any tool, stopped while it streams in the worker's last life (no end of
// the worker takes the stop's place): the stop must reach it, and its answer to the
// interrupt, in the shape drawn, confirms the stop and answers nothing. One that streams
// events of its own (all but Cursor) streams fast while its events are held, so that its
// stop comes with well over a thousand of them unsent, which the stop's answer follows.
void addStoppedWhileBusySession(std::mt19937_64& random, Plan& plan) {
  constexpr std::chrono::milliseconds kEventsHeld{3000};
  constexpr int kHolds = 4;
  const int start = lastWorkerEnd(plan) + uniform(random, 2, 10);
  const AgentTool& tool = kAgentTools[uniform(random, 0, std::size(kAgentTools) - 1)];
  SessionPlan& session =
      addSession(plan, tool, AgentMode::Busy, start, start + uniform(random, 35, 45));
  session.Agent.EveryMs = uniform(random, 20, 50);
  drawAnswer(random, session.Agent);
  if (std::string_view(tool.Program) == "fake-cursor") return;
  session.Agent.EveryMs = uniform(random, 2, 3);
  FaultPlan held;
  held.Route = {"POST", "/worker/sessions/" + session.ID + "/events"};
  held.Fault.Kind = fakebackend::FaultKind::Delay;
  held.Fault.Delay = kEventsHeld;
  held.Fault.Times = kHolds;
  held.AtPoll = start + 5;
  held.Description = "POST " + session.ID + " events held " + std::to_string(kEventsHeld.count()) +
                     " ms x" + std::to_string(kHolds) + " at poll " + std::to_string(held.AtPoll) +
                     ", as it streams fast";
  plan.Faults.push_back(std::move(held));
}

// A claude or codex that answers at once, whose inputs come as turn boundaries, each
// once the turn before ended, in the worker's last life: with a backend that offers
// unclaimed work on every poll, copies of each boundary keep coming while the worker
// prepares and claims it.
void addBoundaryInputsSession(std::mt19937_64& random, Plan& plan) {
  constexpr int kInputs = 3;
  int at = lastWorkerEnd(plan) + uniform(random, 2, 10);
  SessionPlan& session =
      addSession(plan, kAgentTools[uniform(random, 0, 1)], AgentMode::Cooperative, at, at);
  drawAnswer(random, session.Agent);
  session.Inputs = kInputs;
  session.InputBytes = 64;
  session.BoundaryInputs = true;
  const int index = static_cast<int>(plan.Sessions.size()) - 1;
  at += uniform(random, 15, 20);
  for (int input = 0; input < kInputs; ++input, at += uniform(random, 8, 15))
    plan.Steps.push_back({at, StepKind::Input, index});
  for (Step& step : plan.Steps)
    if (step.Session == index && step.Kind == StepKind::Stop) step.AtPoll = at;
}

// A claude that answers at once, whose inputs hold one another's text: two reach it
// together while it is idle, so that it takes the first alone and replays it only once the
// second, whose text the first holds, waits; then an empty one waits so behind another
// (an empty text is in every replay). It starts after the plan's ends of the worker, which
// would end its agent first.
void addNestedPromptsSession(std::mt19937_64& random, Plan& plan) {
  const int start = lastWorkerEnd(plan) + uniform(random, 2, 10);
  const int pair = start + uniform(random, 15, 20);
  const int emptyPair = pair + uniform(random, 5, 10);
  SessionPlan& session = addSession(plan, kAgentTools[0], AgentMode::Cooperative, start,
                                    emptyPair + uniform(random, 5, 15));
  drawAnswer(random, session.Agent);
  session.Inputs = 4;
  session.NestedPrompts = true;
  session.Agent.ReplaysOnceTheNextInputWaits = true;
  const int index = static_cast<int>(plan.Sessions.size()) - 1;
  for (int at : {pair, pair, emptyPair, emptyPair})
    plan.Steps.push_back({at, StepKind::Input, index});
}

// How the agent answers an interrupt, and when a Cursor writes its replies.
void drawAnswers(std::mt19937_64& random, AgentPlan& agent) {
  drawAnswer(random, agent);
  if (agent.Mode == AgentMode::TypedIntoRunningTurn)
    agent.LateReply = std::chrono::milliseconds(uniform(random, 300, 1500));
  else if (std::string_view(agent.Tool.Program) == "fake-cursor" && AnswersEveryTurn(agent.Mode) &&
           uniform(random, 0, 1) == 0)
    agent.ReplyAfterStop = std::chrono::milliseconds(uniform(random, 700, 2500));
}

// An input for a session whose stop came: it must not run.
void drawInputAfterStop(std::mt19937_64& random, std::size_t sessions, Plan& plan) {
  if (uniform(random, 0, 1) == 0) return;
  const int session = uniform(random, 0, static_cast<int>(sessions) - 1);
  plan.Steps.push_back(
      {spanOf(plan, session).Stop + uniform(random, 3, 12), StepKind::Input, session});
  ++plan.Sessions[session].Inputs;
}

// The sessions of the base plan whose inputs come as turn boundaries once their turn
// before ended: those of claude and codex agents that answer every turn, in every plan
// whose backend offers unclaimed work on every poll (copies of a boundary then keep
// coming while the worker prepares it), one in two otherwise.
void drawBoundaryInputs(std::mt19937_64& random, std::size_t sessions, Plan& plan) {
  for (std::size_t index = 0; index < sessions; ++index) {
    SessionPlan& session = plan.Sessions[index];
    const std::string_view program = session.Agent.Tool.Program;
    if ((program == "fake-claude" || program == "fake-codex") &&
        AnswersEveryTurn(session.Agent.Mode) && session.Inputs > 0)
      session.BoundaryInputs = plan.OffersOnEveryPoll || uniform(random, 0, 1) == 0;
  }
}

// Paths the soak guards that the base draw seldom takes, added by a generator of their
// own so that each seed's base plan stays as it was: how each agent answers an
// interrupt; the guard sessions (addGuardSessions); a busy agent stopped in the worker's
// last life; in one plan in two a claude whose prompts hold one another's text; a Cursor
// whose replies come after its turns' Stop hooks (one in two); a Cursor that records a
// prompt typed into its running turn before it answers it, late; a numbering conflict in
// a streaming codex's events; a stop while another session's events are held; a
// streaming session's own events held just before its stop; a SIGTERM while a codex's
// answer to its typed input is late; an input after a session's stop (one plan in two);
// in one plan in two a backend that offers unclaimed work on every poll, with a session
// whose inputs come as turn boundaries; and inputs of the base plan's sessions that come
// so (drawBoundaryInputs).
void drawGuardedPaths(std::uint64_t seed, Plan& plan) {
  std::mt19937_64 random(seed ^ 0x9e3779b97f4a7c15ULL);
  const std::size_t drawn = plan.Sessions.size();
  for (SessionPlan& session : plan.Sessions) drawAnswers(random, session.Agent);
  addGuardSessions(random, plan);
  drawInputAfterStop(random, drawn, plan);
  plan.OffersOnEveryPoll = uniform(random, 0, 1) == 0;
  drawBoundaryInputs(random, drawn, plan);
  drawConflict(random, plan);
  drawOthersEventsHeld(random, plan);
  drawBacklogAtStop(random, plan);
  drawTerminateWhileReadAhead(random, plan);
  addStoppedWhileBusySession(random, plan);
  if (uniform(random, 0, 1) == 0) addNestedPromptsSession(random, plan);
  if (plan.OffersOnEveryPoll) addBoundaryInputsSession(random, plan);
}

}  // namespace

std::string PromptText(const SessionPlan& session, int input) {
  if (input == 0) return session.ID + " prompt";
  auto plain = [&session](int index) {
    return session.ID + " input " + std::to_string(index) + " ";
  };
  if (session.NestedPrompts) {
    if (input == 1) return plain(1) + plain(2);  // Holds the second's text.
    if (input == 4) return "";
    return plain(input);
  }
  std::string prompt = plain(input);
  prompt.resize(std::max(prompt.size(), session.InputBytes), 'i');
  return prompt;
}

Plan DrawPlan(std::uint64_t seed, const PlanLimits& limits) {
  std::mt19937_64 random(seed);
  Plan plan;
  plan.Seed = seed;
  const int sessions = uniform(random, 3, 5);
  constexpr AgentMode kHostileCases[] = {AgentMode::FillsTheQueue, AgentMode::StreamsIntoSlowEvents,
                                         AgentMode::TypedIntoRunningTurn};
  const int hostileCase = uniform(random, 0, limits.HostileCaseOdds - 1);
  for (int index = 0; index < sessions; ++index) {
    SessionPlan session;
    session.ID = "soak" + std::to_string(seed) + "-s" + std::to_string(index + 1);
    // The start, the inputs and the stop at moments of the run, in this order.
    const std::int64_t at = uniform(random, 1, 20);
    plan.Steps.push_back({at, StepKind::Start, index});
    if (index == 0 && hostileCase < static_cast<int>(std::size(kHostileCases)))
      drawHostileCase(random, kHostileCases[hostileCase], plan, session, at, index);
    else
      drawOrdinary(random, limits, session, at, plan.Steps, index);
    plan.Sessions.push_back(std::move(session));
  }
  std::int64_t lastPoll = 5;
  for (const Step& step : plan.Steps) lastPoll = std::max(lastPoll, step.AtPoll);
  // At most one kill and one terminate of the worker: the kill somewhere in the run, the
  // terminate while a session's agent lives (between its start and its stop), so that
  // the worker's exit has an agent to end.
  if (uniform(random, 0, 1) == 1)
    plan.Steps.push_back({uniform(random, 5, static_cast<int>(lastPoll)), StepKind::Kill, -1});
  if (uniform(random, 0, 1) == 1) {
    const int session = uniform(random, 0, sessions - 1);
    std::int64_t started = 0, stopped = 0;
    for (const Step& step : plan.Steps)
      if (step.Session == session && step.Kind == StepKind::Start)
        started = step.AtPoll;
      else if (step.Session == session && step.Kind == StepKind::Stop)
        stopped = step.AtPoll;
    const auto at = uniform(random, static_cast<int>(started) + 3,
                            static_cast<int>(std::max(started + 3, stopped - 1)));
    plan.Steps.push_back({at, StepKind::Terminate, -1});
  }
  // Faults armed at any moment of the run, so that they land on requests that carry
  // commands, answers and events, not only on the first ones.
  const int faults = uniform(random, 2, 6);
  for (int index = 0; index < faults; ++index) {
    const FaultRoute& route = kFaultRoutes[uniform(random, 0, std::size(kFaultRoutes) - 1)];
    FaultPlan fault;
    fault.Route = {route.Method, route.Path};
    fault.Fault =
        drawFault(random, limits, std::string_view(route.Method) == "POST", fault.Description);
    fault.AtPoll = uniform(random, 0, static_cast<int>(lastPoll));  // 0: before the start.
    fault.Description = std::string(route.Method) + " " + route.Path + " " + fault.Description +
                        " at poll " + std::to_string(fault.AtPoll);
    plan.Faults.push_back(std::move(fault));
  }
  // Drawn last, so that a seed draws the rest of its plan as before.
  drawProtocolEnd(random, lastPoll, plan);
  drawGuardedPaths(seed, plan);
  for (std::size_t index = 0; index < plan.Faults.size(); ++index)
    if (plan.Faults[index].AtPoll > 0)
      plan.Steps.push_back({plan.Faults[index].AtPoll, StepKind::Fault, static_cast<int>(index)});
  std::stable_sort(plan.Steps.begin(), plan.Steps.end(),
                   [](const Step& a, const Step& b) { return a.AtPoll < b.AtPoll; });
  return plan;
}

std::string Plan::Describe() const {
  std::string text = "seed " + std::to_string(Seed) + ":";
  for (const SessionPlan& session : Sessions) {
    text += " " + session.ID + " " + session.Agent.Tool.Tool + " " +
            std::string(ModeName(session.Agent.Mode)) + " (" + std::to_string(session.Inputs) +
            " inputs";
    text += ", answers an interrupt with " + std::string(AnswerName(session.Agent.Answer));
    if (session.NestedPrompts) text += ", prompts that hold one another";
    if (session.BoundaryInputs) text += ", inputs as turn boundaries";
    if (session.Agent.IgnoresInterrupt) text += ", ignores the interrupt";
    if (session.Agent.SteerDelay.count() > 0)
      text +=
          ", answers its input " + std::to_string(session.Agent.SteerDelay.count()) + " ms late";
    if (session.Agent.LateReply.count() > 0)
      text += ", records the typed prompt first and answers it " +
              std::to_string(session.Agent.LateReply.count()) + " ms late";
    if (session.Agent.ReplyAfterStop.count() > 0)
      text += ", replies " + std::to_string(session.Agent.ReplyAfterStop.count()) +
              " ms after its Stop hook";
    text += ");";
  }
  for (const Step& step : Steps) {
    if (step.Kind == StepKind::Kill)
      text += " kill -9 at poll " + std::to_string(step.AtPoll) + ";";
    if (step.Kind == StepKind::Terminate)
      text += " SIGTERM at poll " + std::to_string(step.AtPoll) + ";";
    if (step.Kind == StepKind::BackendEvent)
      text += " another writer's event in " + Sessions[step.Session].ID + " at poll " +
              std::to_string(step.AtPoll) + ";";
  }
  if (OffersOnEveryPoll) text += " unclaimed work offered on every poll;";
  text += " faults:";
  for (const FaultPlan& fault : Faults) text += " [" + fault.Description + "]";
  return text;
}

}  // namespace soak
