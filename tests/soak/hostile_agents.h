// The fake agents' misbehaviour in the soak test: for one session, its tool and the way
// its agent misbehaves, written as the scenario its fake program reads.
#pragma once

#include <chrono>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

namespace soak {

// How a session's agent behaves during its first turn (the start); later turns answer.
enum class AgentMode {
  Cooperative,    // Answers each turn and honours an interrupt.
  Busy,           // Emits 20 to 50 events a second until interrupted.
  Silent,         // Takes the prompt and says nothing more, reading its input.
  SlowHandshake,  // Answers its handshake late (within the open bound), then cooperates.
  NotReading,     // Stops reading its input during the turn.
  IgnoresStop,    // Ignores interrupts, SIGINT and SIGTERM while emitting slowly.
  FloodsOutput,   // Floods its standard output with events, then answers.
  FloodsErrors,   // Floods its standard error, then answers.
  ExitsMidTurn,   // Emits one message and exits.
  // The hostile cases below come with their own tool, inputs and backend faults
  // (soak_plan.cpp), not from the draw of kAgentModes.
  // Claude that reads nothing after its first prompt, sent more large inputs than the
  // session's control queue holds, then a stop.
  FillsTheQueue,
  // Codex streaming about 50 items a second while the backend answers each of its
  // session's event batches late, then a stop.
  StreamsIntoSlowEvents,
  // Cursor still running its first turn (ticking, then answering) when an input is typed.
  TypedIntoRunningTurn,
};
inline constexpr AgentMode kAgentModes[] = {
    AgentMode::Cooperative,   AgentMode::Busy,         AgentMode::Silent,
    AgentMode::SlowHandshake, AgentMode::NotReading,   AgentMode::IgnoresStop,
    AgentMode::FloodsOutput,  AgentMode::FloodsErrors, AgentMode::ExitsMidTurn};
std::string_view ModeName(AgentMode mode);
// Whether every turn of an agent in this mode ends with its answer, so that a turn no
// stop, worker end or backend fault touched must succeed with it.
bool AnswersEveryTurn(AgentMode mode);
// Whether an agent in this mode stops reading its input: it answers an interrupt where it
// hangs.
bool ReadsNothing(AgentMode mode);

// How an agent answers an interrupt that reaches its running turn, in each shape its
// protocol allows. Every shape but NoActiveTurn ends the turn for the interrupt, which
// confirms the stop and answers nothing.
enum class InterruptAnswer {
  AbortedResult,         // claude: a result with no stop reason, "aborted_streaming".
  AbortedResultAndExit,  // claude: that result, then its exit.
  ErrorResult,           // claude: "error_during_execution", is_error.
  StopAborted,           // Cursor: its Stop hook with the status "aborted".
  StopInterrupted,       // Cursor: with "interrupted".
  StopCancelled,         // Cursor: with "cancelled".
  PromptCancelled,       // ACP: the prompt answered with stopReason "cancelled".
  PromptEndTurn,         // ACP: with "end_turn".
  TurnInterrupted,       // codex: turn/completed with the status "interrupted".
  // codex: the turn ends, answered, just as the interrupt reaches the agent, which then
  // refuses it ("no active turn"): the stop finds the turn over.
  NoActiveTurn,
};
std::string_view AnswerName(InterruptAnswer answer);

// A tool the soak drives through one of the fake programs.
struct AgentTool {
  const char* Tool;                // The command's "tool".
  const char* Program;             // Its fake, in tests/support/fake_agents.
  const char* Prefix;              // The fake's variable prefix.
  const char* ExecutableVariable;  // What names the executable to the worker.
  const char* Model;               // The start's model; empty: the agent's default.
};
inline constexpr AgentTool kAgentTools[] = {
    {"claude", "fake-claude", "FAKE_CLAUDE", "QUORBEL_CLAUDE_EXECUTABLE", ""},
    {"codex", "fake-codex", "FAKE_CODEX", "QUORBEL_CODEX_EXECUTABLE", ""},
    // An ACP agent takes only an exact provider/model ID.
    {"opencode", "fake-acp", "FAKE_ACP", "QUORBEL_OPENCODE_EXECUTABLE", "soak/soak-model"},
    // The Cursor agent has no default model: a start must name one.
    {"cursor", "fake-cursor", "FAKE_CURSOR", "QUORBEL_CURSOR_EXECUTABLE", "soak-model"},
};

// The shapes of an interrupt's answer the tool's protocol allows.
std::span<const InterruptAnswer> InterruptAnswersOf(const AgentTool& tool);

// One session's agent as the soak plans it.
struct AgentPlan {
  AgentTool Tool;
  AgentMode Mode = AgentMode::Cooperative;
  int EveryMs = 30;                             // Busy: the gap between events.
  std::chrono::milliseconds HandshakeDelay{0};  // SlowHandshake: the delay.
  // How it answers an interrupt that reaches its running turn: one of
  // InterruptAnswersOf(Tool). NoActiveTurn only for a codex whose first turn runs until
  // its stop (busy or silent).
  InterruptAnswer Answer = InterruptAnswer::TurnInterrupted;
  // A busy codex that never answers an interrupt and streams on through it, until the end
  // of its input (the worker's close of the agent) ends it: its stop outlasts the stop's
  // grace, and the worker closes the session while the driver holds what it read meanwhile.
  bool IgnoresInterrupt = false;
  // A codex that accepts an input typed into its running turn (turn/steer) only this long
  // after it took it, streaming on meanwhile: the driver, waiting for that answer, reads
  // ahead of what the worker took.
  std::chrono::milliseconds SteerDelay{0};
  // TypedIntoRunningTurn: the agent records the prompt typed meanwhile (its transcript's
  // user line) as the running turn ends, before that turn's Stop hook, and the reply to
  // it comes this long after the turn that prompt begins (after its Stop hook), as a
  // Cursor that queues a typed prompt does. Zero: it reads the prompt when it begins the
  // next turn and writes the prompt and its reply together.
  std::chrono::milliseconds LateReply{0};
  // A claude whose inputs come in pairs: the turn that takes the first of a pair (every
  // even turn) replays it only once the second waits behind it, unread by that turn.
  bool ReplaysOnceTheNextInputWaits = false;
  // A Cursor whose every turn's reply reaches its transcript this long after the turn's
  // Stop hook: a stop that comes in between finds the turn over, and the turn's commit
  // carries that reply.
  std::chrono::milliseconds ReplyAfterStop{0};
};

// The final answer of turn `turn` (1 for the start) of session `sessionID`: unique over
// the soak, so the checker can find it among the session's events.
std::string AnswerText(std::string_view sessionID, int turn);

// The scenario of `plan`'s fake for session `sessionID`, answering `turns` turns.
nlohmann::json AgentScenario(const AgentPlan& plan, std::string_view sessionID, int turns);

}  // namespace soak
