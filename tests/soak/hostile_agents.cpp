#include "soak/hostile_agents.h"

#include <string>

namespace soak {
namespace {

using nlohmann::json;

// Lines an agent that floods its output writes in one go, and the megabytes of an
// agent that floods its standard error: far past what the worker buffers.
constexpr int kFloodLines = 2000;
constexpr int kFloodErrorMegabytes = 16;
// An agent that ignores its stop keeps emitting this slowly for longer than a soak runs.
constexpr int kStubbornEveryMs = 200;
constexpr int kStubbornEvents = 100000;
// The items a streaming codex ends on its interrupt, numbered after its stream's.
constexpr int kItemsEndedByTheStop = 40;
// A turn still running when an input is typed ticks this many times (a second or two).
constexpr int kRunningTurnTicks = 50;

std::string partText(std::string_view sessionID, int turn) {
  return std::string(sessionID) + " turn " + std::to_string(turn) + " part";
}

// kFloodLines copies of `message` written in one go, as the agent's output.
json outputFlood(const json& message) {
  const std::string line = message.dump() + "\n";
  std::string lines;
  for (int n = 0; n < kFloodLines; ++n) lines += line;
  return {{"raw", std::move(lines)}, {"newline", false}};
}

json errorFlood() {
  return {{"stderr", std::string(1 << 20, 'e')}, {"repeat", kFloodErrorMegabytes}};
}

// claude's answer to an interrupt, as fake-claude's steps.
json claudeInterruptAnswer(InterruptAnswer answer) {
  if (answer == InterruptAnswer::ErrorResult)
    return json::array(
        {{{"result", ""}, {"subtype", "error_during_execution"}, {"is_error", true}}});
  json steps = json::array(
      {{{"result", ""}, {"stop_reason", ""}, {"terminal_reason", "aborted_streaming"}}});
  if (answer == InterruptAnswer::AbortedResultAndExit) steps.push_back({{"exit", 0}});
  return steps;
}

// fake-claude: one step list per turn (or per input frame, readsWhileItWorks aside).
json claudeScenario(const AgentPlan& plan, std::string_view sessionID, int turns) {
  json all = json::array();
  for (int turn = 1; turn <= turns; ++turn) {
    json steps = json::array({{{"echo", true}}});
    if (turn == 1) {
      switch (plan.Mode) {
        case AgentMode::Busy:
          steps.push_back({{"assistant", partText(sessionID, 1) + " busy"},
                           {"times", kStubbornEvents},
                           {"every_ms", plan.EveryMs}});
          break;
        case AgentMode::Silent:
          // Takes (and echoes) what comes, and says nothing of its own.
          for (int input = 1; input < turns; ++input) steps.push_back({{"echo_next", true}});
          steps.push_back({{"hang", true}});
          break;
        case AgentMode::SlowHandshake:
          steps.insert(steps.begin(), json{{"delay_ms", plan.HandshakeDelay.count()}});
          break;
        case AgentMode::NotReading:
        case AgentMode::FillsTheQueue:
          steps.push_back({{"hang", true}});
          break;
        case AgentMode::IgnoresStop:
          steps.push_back({{"assistant", partText(sessionID, 1) + " slow"},
                           {"times", kStubbornEvents},
                           {"every_ms", kStubbornEveryMs}});
          break;
        case AgentMode::FloodsOutput:
          steps.push_back(
              {{"assistant", partText(sessionID, 1) + " flood"}, {"times", kFloodLines}});
          break;
        case AgentMode::FloodsErrors:
          steps.push_back({{"stderr", std::string(1 << 20, 'e')}, {"times", kFloodErrorMegabytes}});
          break;
        case AgentMode::ExitsMidTurn:
          steps.push_back({{"assistant", partText(sessionID, 1)}});
          steps.push_back({{"exit", 3}});
          break;
        case AgentMode::Cooperative:
        case AgentMode::StreamsIntoSlowEvents:
        case AgentMode::TypedIntoRunningTurn:
          break;
      }
    }
    if (plan.ReplaysOnceTheNextInputWaits && turn % 2 == 0)
      steps.insert(steps.begin(), json{{"await_queued", 1}});
    steps.push_back({{"assistant", partText(sessionID, turn)}});
    steps.push_back({{"result", AnswerText(sessionID, turn)}});
    all.push_back(std::move(steps));
  }
  json scenario = {{"session_id", "native-" + std::string(sessionID)}, {"turns", std::move(all)}};
  if (plan.Mode == AgentMode::IgnoresStop) {
    scenario["on_interrupt"] = "ignore";
    scenario["ignore_signals"] = {"TERM"};
  }
  // Like the real tool, it answers an interrupt in the plan's shape. One that stops
  // reading answers it where it hangs, and lives on without reading what waits on its
  // input, keeping to one step list per input.
  if (ReadsNothing(plan.Mode)) {
    scenario["on_interrupt"] = claudeInterruptAnswer(plan.Answer);
    return scenario;
  }
  // Any other answers the running prompt first and takes the inputs typed meanwhile
  // together in its next turn: its step lists are then one per turn of its own, not per
  // input. An interrupt ends the running turn, which answers it.
  scenario["queue_inputs"] = json::array();
  if (plan.Mode != AgentMode::IgnoresStop) {
    scenario["on_interrupt"] = claudeInterruptAnswer(plan.Answer);
    scenario["interrupt_ends_turn"] = true;
  }
  return scenario;
}

json codexNotice(std::string method, json params) {
  params["threadId"] = "t1";
  return {{"send", {{"method", std::move(method)}, {"params", std::move(params)}}}};
}
json codexMessage(const std::string& turnID, const std::string& itemID, const std::string& text) {
  return codexNotice(
      "item/completed",
      {{"turnId", turnID}, {"item", {{"type", "agentMessage"}, {"id", itemID}, {"text", text}}}});
}
json codexCommand(const std::string& turnID, const std::string& itemID) {
  return codexNotice("item/started",
                     {{"turnId", turnID},
                      {"item", {{"type", "commandExecution"}, {"id", itemID}, {"command", "ls"}}}});
}
// A JSON-RPC agent that only a kill ends: it ignores SIGINT, SIGTERM and the end of its
// input, after which it waits for a signal it does not ignore.
void ignoreStops(json& scenario) {
  scenario["ignore_signals"] = {"INT", "TERM"};
  scenario["on_eof"] = json::array({{{"hang", true}}});
}

// A stream of codex items that an interrupt ends, unless `untilInterrupt` is false.
json codexStream(const std::string& turnID, int everyMs, int count, bool untilInterrupt = true) {
  json stream = {
      {"send", codexCommand(turnID, "c{{seq}}")["send"]}, {"every_ms", everyMs}, {"count", count}};
  if (untilInterrupt) stream["until"] = "turn/interrupt";
  return {{"stream", std::move(stream)}};
}

// fake-codex: turn/start call k opens turn "u<k>".
json codexScenario(const AgentPlan& plan, std::string_view sessionID, int turns) {
  json starts = json::array();
  for (int turn = 1; turn <= turns + 1; ++turn) {
    const std::string id = "u" + std::to_string(turn);
    json actions = json::array({{{"respond", {{"result", {{"turn", {{"id", id}}}}}}}}});
    const int shown = std::min(turn, turns);
    if (turn == 1) {
      switch (plan.Mode) {
        case AgentMode::Busy:
        case AgentMode::StreamsIntoSlowEvents:
          actions.push_back(codexStream(id, plan.EveryMs, kStubbornEvents, !plan.IgnoresInterrupt));
          starts.push_back(std::move(actions));
          continue;
        case AgentMode::Silent:
          starts.push_back(std::move(actions));
          continue;
        case AgentMode::NotReading:
          actions.push_back({{"hang", true}});
          starts.push_back(std::move(actions));
          continue;
        case AgentMode::IgnoresStop:
          actions.push_back(codexStream(id, kStubbornEveryMs, kStubbornEvents));
          starts.push_back(std::move(actions));
          continue;
        case AgentMode::FloodsOutput:
          actions.push_back(outputFlood(codexCommand(id, "flood")["send"]));
          break;
        case AgentMode::FloodsErrors:
          actions.push_back(errorFlood());
          break;
        case AgentMode::ExitsMidTurn:
          actions.push_back(codexMessage(id, id + "-a", partText(sessionID, 1)));
          actions.push_back({{"exit", 3}});
          starts.push_back(std::move(actions));
          continue;
        case AgentMode::Cooperative:
        case AgentMode::SlowHandshake:
        case AgentMode::FillsTheQueue:
        case AgentMode::TypedIntoRunningTurn:
          break;
      }
    }
    actions.push_back(codexMessage(id, id + "-a", partText(sessionID, shown)));
    actions.push_back(codexMessage(id, id + "-b", AnswerText(sessionID, shown)));
    actions.push_back(
        codexNotice("turn/completed", {{"turn", {{"id", id}, {"status", "completed"}}}}));
    starts.push_back(std::move(actions));
  }
  json interrupt = json::array();
  // A streaming agent ends the items it has under way before it confirms the stop: the
  // worker, busy with the stop, has not taken them when the confirmation comes.
  if (plan.Mode == AgentMode::Busy || plan.Mode == AgentMode::StreamsIntoSlowEvents) {
    for (int item = 1; item <= kItemsEndedByTheStop; ++item)
      interrupt.push_back(
          codexCommand("{{params.turnId}}", "c" + std::to_string(kStubbornEvents + item)));
  }
  interrupt.push_back({{"respond", {{"result", json::object()}}}});
  interrupt.push_back(codexNotice(
      "turn/completed", {{"turn", {{"id", "{{params.turnId}}"}, {"status", "interrupted"}}}}));
  if (plan.Mode == AgentMode::IgnoresStop || plan.IgnoresInterrupt) interrupt = json::array();
  json interrupts = json::array({std::move(interrupt)});
  if (plan.Answer == InterruptAnswer::NoActiveTurn) {
    // The turn ends just before the interrupt reaches the agent, which then finds no turn
    // to interrupt, as the app-server refuses it.
    const json refused = {
        {"respond", {{"error", {{"code", -32600}, {"message", "no active turn to interrupt"}}}}}};
    interrupts = json::array(
        {json::array(
             {codexMessage("{{params.turnId}}", "end-a", partText(sessionID, 1)),
              codexMessage("{{params.turnId}}", "end-b", AnswerText(sessionID, 1)),
              codexNotice("turn/completed",
                          {{"turn", {{"id", "{{params.turnId}}"}, {"status", "completed"}}}}),
              refused}),
         json::array({refused})});
  }
  json steer = json::array(
      {codexNotice("item/completed", {{"turnId", "{{params.expectedTurnId}}"},
                                      {"item",
                                       {{"type", "userMessage"},
                                        {"id", "um-{{params.clientUserMessageId}}"},
                                        {"clientId", "{{params.clientUserMessageId}}"}}}}),
       {{"respond", {{"result", {{"turnId", "{{params.expectedTurnId}}"}}}}}}});
  if (plan.SteerDelay.count() > 0)
    steer.insert(steer.begin(), json{{"delay_ms", plan.SteerDelay.count()}});
  json methods = {
      {"thread/start",
       json::array({json::array({{{"respond", {{"result", {{"thread", {{"id", "t1"}}}}}}}}})})},
      {"turn/start", std::move(starts)},
      {"turn/interrupt", std::move(interrupts)},
      {"turn/steer", json::array({std::move(steer)})},
  };
  if (plan.Mode == AgentMode::SlowHandshake)
    methods["initialize"] =
        json::array({json::array({{{"delay_ms", plan.HandshakeDelay.count()}},
                                  {{"respond", {{"result", json::object()}}}}})});
  // Like the app-server, it refuses an interrupt that finds no turn of its running.
  json scenario = {{"methods", std::move(methods)}, {"refuses_interrupt_without_turn", true}};
  if (plan.Mode == AgentMode::IgnoresStop) ignoreStops(scenario);
  return scenario;
}

json acpUpdate(json update) {
  return {{"send",
           {{"jsonrpc", "2.0"},
            {"method", "session/update"},
            {"params", {{"sessionId", "{{params.sessionId}}"}, {"update", std::move(update)}}}}}};
}
json acpChunk(const std::string& text) {
  return acpUpdate(
      {{"sessionUpdate", "agent_message_chunk"}, {"content", {{"type", "text"}, {"text", text}}}});
}
json acpToolCall(const std::string& id) {
  return acpUpdate(
      {{"sessionUpdate", "tool_call"}, {"toolCallId", id}, {"title", "ls"}, {"status", "pending"}});
}
json acpStream(int everyMs) {
  return {{"stream",
           {{"send", acpToolCall("c{{seq}}")["send"]},
            {"every_ms", everyMs},
            {"count", kStubbornEvents},
            {"until", "session/cancel"}}}};
}

// fake-acp: session/prompt call k answers turn k.
json acpScenario(const AgentPlan& plan, std::string_view sessionID, int turns) {
  json prompts = json::array();
  for (int turn = 1; turn <= turns; ++turn) {
    json actions = json::array();
    if (turn == 1) {
      switch (plan.Mode) {
        case AgentMode::Busy:
        case AgentMode::StreamsIntoSlowEvents:
          prompts.push_back(json::array({acpStream(plan.EveryMs)}));
          continue;
        case AgentMode::Silent:
          prompts.push_back(json::array());
          continue;
        case AgentMode::NotReading:
        case AgentMode::FillsTheQueue:
          prompts.push_back(json::array({{{"hang", true}}}));
          continue;
        case AgentMode::IgnoresStop:
          prompts.push_back(json::array({acpStream(kStubbornEveryMs)}));
          continue;
        case AgentMode::FloodsOutput: {
          json sample = acpToolCall("flood")["send"];
          sample["params"]["sessionId"] = "sess-1";
          actions.push_back(outputFlood(sample));
          break;
        }
        case AgentMode::FloodsErrors:
          actions.push_back(errorFlood());
          break;
        case AgentMode::ExitsMidTurn:
          prompts.push_back(json::array({acpChunk(partText(sessionID, 1)), {{"exit", 3}}}));
          continue;
        case AgentMode::Cooperative:
        case AgentMode::SlowHandshake:
        case AgentMode::TypedIntoRunningTurn:
          break;
      }
    }
    actions.push_back(acpChunk(AnswerText(sessionID, turn)));
    actions.push_back({{"respond", {{"result", {{"stopReason", "end_turn"}}}}}});
    prompts.push_back(std::move(actions));
  }
  // The running prompt, cut short after a last chunk, is answered in the plan's shape.
  const char* reason = plan.Answer == InterruptAnswer::PromptEndTurn ? "end_turn" : "cancelled";
  json cancel =
      json::array({acpChunk("stopping at the cancel"),
                   {{"respond_to", "session/prompt"}, {"result", {{"stopReason", reason}}}}});
  if (plan.Mode == AgentMode::IgnoresStop) cancel = json::array();
  json methods = {{"session/prompt", std::move(prompts)},
                  {"session/cancel", json::array({std::move(cancel)})}};
  if (plan.Mode == AgentMode::SlowHandshake)
    methods["initialize"] = json::array({json::array(
        {{{"delay_ms", plan.HandshakeDelay.count()}},
         {{"respond", {{"result", {{"protocolVersion", 1}, {"authMethods", json::array()}}}}}}})});
  json scenario = {{"methods", std::move(methods)}};
  if (plan.Mode == AgentMode::IgnoresStop) ignoreStops(scenario);
  return scenario;
}

// A busy Cursor agent has no events of its own to stream: it calls its tool hooks and
// writes to its terminal, each tick.
json cursorTicks(int everyMs, int times = kStubbornEvents) {
  return {{"every_ms", everyMs},
          {"times", times},
          {"actions", json::array({{{"hook", "PostToolUse"}, {"payload", {{"tool_name", "ls"}}}},
                                   {{"output", "working {{seq}}\r\n"}}})}};
}

// fake-cursor: the actions of prompt k answer turn k; the first prompt is the start's
// command line, later ones are typed into its terminal, which it reads only between
// turns.
json cursorScenario(const AgentPlan& plan, std::string_view sessionID, int turns) {
  json all = json::array();
  for (int turn = 1; turn <= turns; ++turn) {
    json actions = json::array();
    if (turn == 1) {
      if (plan.Mode == AgentMode::SlowHandshake)
        actions.push_back({{"delay_ms", plan.HandshakeDelay.count()}});
      actions.push_back(json{{"session_start", json::object()}});
    }
    actions.push_back(json{{"prompt_submit", json::object()}});
    if (turn == 1) {
      switch (plan.Mode) {
        case AgentMode::Busy:
        case AgentMode::StreamsIntoSlowEvents:
          actions.push_back(cursorTicks(plan.EveryMs));
          break;
        case AgentMode::TypedIntoRunningTurn:
          actions.push_back(cursorTicks(plan.EveryMs, kRunningTurnTicks));
          break;
        case AgentMode::Silent:
        case AgentMode::NotReading:
        case AgentMode::FillsTheQueue:
          actions.push_back({{"wait_interrupt", true}});
          break;
        case AgentMode::IgnoresStop:
          actions.push_back(cursorTicks(kStubbornEveryMs));
          break;
        case AgentMode::FloodsOutput:
          actions.push_back(
              {{"output", partText(sessionID, 1) + " flood\r\n"}, {"repeat", kFloodLines}});
          break;
        case AgentMode::FloodsErrors:
          actions.push_back(
              {{"stderr", std::string(1 << 20, 'e')}, {"repeat", kFloodErrorMegabytes}});
          break;
        case AgentMode::ExitsMidTurn:
          actions.push_back({{"reply", partText(sessionID, 1)}});
          actions.push_back({{"exit", 3}});
          break;
        case AgentMode::Cooperative:
        case AgentMode::SlowHandshake:
          break;
      }
    }
    if (turn > 1 && plan.LateReply.count() > 0) {
      actions.push_back(
          {{"late_reply", AnswerText(sessionID, turn)}, {"after_ms", plan.LateReply.count()}});
    } else if (plan.ReplyAfterStop.count() > 0) {
      actions.push_back(
          {{"late_reply", AnswerText(sessionID, turn)}, {"after_ms", plan.ReplyAfterStop.count()}});
    } else {
      actions.push_back({{"reply", AnswerText(sessionID, turn)}});
    }
    // A prompt typed while the turn ran is recorded as the turn ends, before its Stop.
    if (plan.LateReply.count() > 0) actions.push_back({{"record_typed", true}});
    actions.push_back(json{{"stop", {{"status", "completed"}}}});
    all.push_back(std::move(actions));
  }
  json scenario = {{"conversation_id", "native-" + std::string(sessionID)},
                   {"turns", std::move(all)}};
  if (plan.Mode == AgentMode::IgnoresStop) scenario["ignore_signals"] = {"INT", "TERM"};
  // It answers the interrupt with its Stop hook in the plan's shape; one that stops
  // reading then lives on without reading what waits on its terminal.
  const char* status = plan.Answer == InterruptAnswer::StopAborted       ? "aborted"
                       : plan.Answer == InterruptAnswer::StopInterrupted ? "interrupted"
                                                                         : "cancelled";
  scenario["on_interrupt"] = json::array({json{{"stop", {{"status", status}}}}});
  if (ReadsNothing(plan.Mode)) scenario["on_interrupt"].push_back({{"hang", true}});
  return scenario;
}

}  // namespace

std::string_view AnswerName(InterruptAnswer answer) {
  switch (answer) {
    case InterruptAnswer::AbortedResult:
      return "an aborted result";
    case InterruptAnswer::AbortedResultAndExit:
      return "an aborted result and its exit";
    case InterruptAnswer::ErrorResult:
      return "an error result";
    case InterruptAnswer::StopAborted:
      return "a Stop hook \"aborted\"";
    case InterruptAnswer::StopInterrupted:
      return "a Stop hook \"interrupted\"";
    case InterruptAnswer::StopCancelled:
      return "a Stop hook \"cancelled\"";
    case InterruptAnswer::PromptCancelled:
      return "the prompt's answer \"cancelled\"";
    case InterruptAnswer::PromptEndTurn:
      return "the prompt's answer \"end_turn\"";
    case InterruptAnswer::TurnInterrupted:
      return "its turn \"interrupted\"";
    case InterruptAnswer::NoActiveTurn:
      return "its turn's end and \"no active turn\"";
  }
  return "unknown";
}

std::span<const InterruptAnswer> InterruptAnswersOf(const AgentTool& tool) {
  static constexpr InterruptAnswer kClaude[] = {InterruptAnswer::AbortedResult,
                                                InterruptAnswer::AbortedResultAndExit,
                                                InterruptAnswer::ErrorResult};
  static constexpr InterruptAnswer kCursor[] = {InterruptAnswer::StopAborted,
                                                InterruptAnswer::StopInterrupted,
                                                InterruptAnswer::StopCancelled};
  static constexpr InterruptAnswer kACP[] = {InterruptAnswer::PromptCancelled,
                                             InterruptAnswer::PromptEndTurn};
  static constexpr InterruptAnswer kCodex[] = {InterruptAnswer::TurnInterrupted,
                                               InterruptAnswer::NoActiveTurn};
  const std::string_view program = tool.Program;
  if (program == "fake-claude") return kClaude;
  if (program == "fake-cursor") return kCursor;
  if (program == "fake-acp") return kACP;
  return kCodex;
}

std::string_view ModeName(AgentMode mode) {
  switch (mode) {
    case AgentMode::Cooperative:
      return "cooperative";
    case AgentMode::Busy:
      return "busy";
    case AgentMode::Silent:
      return "silent";
    case AgentMode::SlowHandshake:
      return "slow-handshake";
    case AgentMode::NotReading:
      return "not-reading";
    case AgentMode::IgnoresStop:
      return "ignores-stop";
    case AgentMode::FloodsOutput:
      return "floods-output";
    case AgentMode::FloodsErrors:
      return "floods-errors";
    case AgentMode::ExitsMidTurn:
      return "exits-mid-turn";
    case AgentMode::FillsTheQueue:
      return "fills-the-queue";
    case AgentMode::StreamsIntoSlowEvents:
      return "streams-into-slow-events";
    case AgentMode::TypedIntoRunningTurn:
      return "typed-into-running-turn";
  }
  return "unknown";
}

bool ReadsNothing(AgentMode mode) {
  return mode == AgentMode::NotReading || mode == AgentMode::FillsTheQueue;
}

bool AnswersEveryTurn(AgentMode mode) {
  return mode == AgentMode::Cooperative || mode == AgentMode::SlowHandshake ||
         mode == AgentMode::TypedIntoRunningTurn;
}

std::string AnswerText(std::string_view sessionID, int turn) {
  return std::string(sessionID) + " turn " + std::to_string(turn) + " answer";
}

nlohmann::json AgentScenario(const AgentPlan& plan, std::string_view sessionID, int turns) {
  const std::string_view program = plan.Tool.Program;
  if (program == "fake-claude") return claudeScenario(plan, sessionID, turns);
  if (program == "fake-codex") return codexScenario(plan, sessionID, turns);
  if (program == "fake-cursor") return cursorScenario(plan, sessionID, turns);
  return acpScenario(plan, sessionID, turns);
}

}  // namespace soak
