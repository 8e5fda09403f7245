// One soak run's scenario, drawn from its seed: the sessions and their agents, the
// commands and when they come, what happens to the worker, and the backend's faults.
// The same seed draws the same plan; the moments are counted in the worker's polls, so
// a replay runs the same scenario, though real time decides how the worker's threads,
// the agents and the backend interleave within it.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "soak/hostile_agents.h"
#include "support/fake_backend/faults.h"

namespace soak {

// What the driver does at a step.
enum class StepKind {
  Start,      // Offers the session's start.
  Input,      // Offers an input to the session.
  Stop,       // Offers the session's stop.
  Kill,       // Kills the worker with SIGKILL and starts it again.
  Terminate,  // Ends the worker with SIGTERM and starts it again.
  Fault,      // Arms a backend fault (Session is then the fault's index).
  // Adds an event of another writer (the backend's own) to the session's log, so that the
  // worker's next batch meets a numbering conflict that names the log's latest number.
  BackendEvent,
};

struct Step {
  std::int64_t AtPoll = 0;  // Once the backend has seen this many polls in the run.
  StepKind Kind = StepKind::Start;
  int Session = -1;  // The session's index for a command.
};

struct SessionPlan {
  std::string ID;
  AgentPlan Agent;
  int Inputs = 0;
  // Inputs this large fill the pipe of an agent that does not read.
  std::size_t InputBytes = 0;
  // Its inputs' prompts contain one another (the first holds the second's text) and one
  // is empty, so that an agent's replay of one input holds the text of another that
  // waits (PromptText).
  bool NestedPrompts = false;
  // An input that comes once the session's previous turn ended (its terminal commit is
  // at the backend) comes as the turn boundary of that turn's result, which the worker
  // prepares and claims itself.
  bool BoundaryInputs = false;
};

// The prompt of the session's start (input 0) or of its input `input` (1 for the
// first), as the driver offers it: unique in the run but for NestedPrompts.
std::string PromptText(const SessionPlan& session, int input);

struct FaultPlan {
  fakebackend::RouteMatch Route;
  fakebackend::Fault Fault;
  std::string Description;
  // Armed once the backend has seen this many polls; 0: before the worker starts.
  std::int64_t AtPoll = 0;
};

// The worker ended where its data is at risk, as the backend sees its traffic: once
// the fault Faults[Fault] strikes (a terminal commit failed or cut, an events POST
// held, a stop's receipt, a report failed, so journalled and queued), the driver waits
// After and ends the worker with Signal, then starts it again.
struct ProtocolEnd {
  int Fault = -1;
  int Signal = 0;  // SIGKILL or SIGTERM.
  std::chrono::milliseconds After{0};
};

struct Plan {
  std::uint64_t Seed = 0;
  std::vector<SessionPlan> Sessions;
  std::vector<Step> Steps;  // Ordered by AtPoll.
  std::vector<FaultPlan> Faults;
  std::optional<ProtocolEnd> End;
  // The backend offers each command that waits for its claim on every poll, as a real
  // backend does, rather than every twentieth.
  bool OffersOnEveryPoll = false;

  // "seed 7: s1 claude busy, s2 codex silent, ...; kill at poll 40; faults: ..."
  std::string Describe() const;
};

// How hostile a run may be; the long mode holds requests past the request limit.
struct PlanLimits {
  std::chrono::milliseconds LongestHandshake{3000};  // Within the worker's open bound.
  std::chrono::milliseconds LongestDelay{3000};
  bool HoldPastRequestLimit = false;
  // How often a run's first session is one of the hostile cases with their own
  // inputs and faults (FillsTheQueue and after): one run in this many draws none.
  int HostileCaseOdds = 6;
};

Plan DrawPlan(std::uint64_t seed, const PlanLimits& limits);

}  // namespace soak
