#include "soak/soak_plan.h"

#include <algorithm>
#include <random>
#include <string>
#include <string_view>

namespace soak {
namespace {

// A request held this long outlives the worker's own limit on one request.
constexpr std::chrono::milliseconds kHeld{50'000};

// The routes a fault may hit, with the method they are sent with.
struct FaultRoute {
  const char* Method;
  const char* Path;
};
constexpr FaultRoute kFaultRoutes[] = {
    {"GET", "/worker/poll"},
    {"POST", "/worker/session-executions/*/claim"},
    {"POST", "/worker/session-executions/*"},
    {"POST", "/worker/sessions/*"},
    {"POST", "/worker/commands/*"},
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

}  // namespace

Plan DrawPlan(std::uint64_t seed, const PlanLimits& limits) {
  std::mt19937_64 random(seed);
  Plan plan;
  plan.Seed = seed;
  const int sessions = uniform(random, 3, 5);
  std::int64_t lastPoll = 0;
  for (int index = 0; index < sessions; ++index) {
    SessionPlan session;
    session.ID = "soak" + std::to_string(seed) + "-s" + std::to_string(index + 1);
    session.Agent.Tool = kAgentTools[uniform(random, 0, std::size(kAgentTools) - 1)];
    session.Agent.Mode = kAgentModes[uniform(random, 0, std::size(kAgentModes) - 1)];
    session.Agent.EveryMs = uniform(random, 20, 50);
    if (session.Agent.Mode == AgentMode::SlowHandshake) {
      session.Agent.HandshakeDelay = std::chrono::milliseconds(
          uniform(random, 500, static_cast<int>(limits.LongestHandshake.count())));
      plan.LongestHandshake = std::max(plan.LongestHandshake, session.Agent.HandshakeDelay);
    }
    // An agent that does not read gets at least one input, far larger than a pipe
    // holds, soon enough to reach it during its start turn: the stop that follows then
    // comes while the worker is still writing it.
    const bool deaf = session.Agent.Mode == AgentMode::NotReading;
    session.Inputs = uniform(random, deaf ? 1 : 0, 2);
    session.InputBytes = deaf ? 300 * 1024 : 64;
    // The start, the inputs and the stop at moments of the run, in this order.
    std::int64_t at = uniform(random, 1, 20);
    plan.Steps.push_back({at, StepKind::Start, index});
    for (int input = 0; input < session.Inputs; ++input) {
      at += uniform(random, 1, deaf ? 10 : 25);
      plan.Steps.push_back({at, StepKind::Input, index});
    }
    at += uniform(random, deaf ? 5 : 1, 40);
    plan.Steps.push_back({at, StepKind::Stop, index});
    lastPoll = std::max(lastPoll, at);
    plan.Sessions.push_back(std::move(session));
  }
  // At most one kill and one terminate of the worker, somewhere in the run.
  if (uniform(random, 0, 1) == 1)
    plan.Steps.push_back({uniform(random, 5, static_cast<int>(lastPoll)), StepKind::Kill, -1});
  if (uniform(random, 0, 2) == 2)
    plan.Steps.push_back({uniform(random, 5, static_cast<int>(lastPoll)), StepKind::Terminate, -1});
  std::stable_sort(plan.Steps.begin(), plan.Steps.end(),
                   [](const Step& a, const Step& b) { return a.AtPoll < b.AtPoll; });
  const int faults = uniform(random, 2, 6);
  for (int index = 0; index < faults; ++index) {
    const FaultRoute& route = kFaultRoutes[uniform(random, 0, std::size(kFaultRoutes) - 1)];
    FaultPlan fault;
    fault.Route = {route.Method, route.Path};
    fault.Fault =
        drawFault(random, limits, std::string_view(route.Method) == "POST", fault.Description);
    fault.Description = std::string(route.Method) + " " + route.Path + " " + fault.Description;
    if (fault.Fault.Kind == fakebackend::FaultKind::Delay)
      plan.LongestDelay =
          std::max(plan.LongestDelay,
                   std::chrono::duration_cast<std::chrono::milliseconds>(fault.Fault.Delay));
    plan.Faults.push_back(std::move(fault));
  }
  return plan;
}

std::string Plan::Describe() const {
  std::string text = "seed " + std::to_string(Seed) + ":";
  for (const SessionPlan& session : Sessions)
    text += " " + session.ID + " " + session.Agent.Tool.Tool + " " +
            std::string(ModeName(session.Agent.Mode)) + " (" + std::to_string(session.Inputs) +
            " inputs);";
  for (const Step& step : Steps) {
    if (step.Kind == StepKind::Kill)
      text += " kill -9 at poll " + std::to_string(step.AtPoll) + ";";
    if (step.Kind == StepKind::Terminate)
      text += " SIGTERM at poll " + std::to_string(step.AtPoll) + ";";
  }
  text += " faults:";
  for (const FaultPlan& fault : Faults) text += " [" + fault.Description + "]";
  return text;
}

}  // namespace soak
