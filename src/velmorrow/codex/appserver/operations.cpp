// The thread and turn operations of the app-server client: each builds its params
// exactly, sends one request, and checks the answer before the tracked thread, turn
// and model change.
#include "velmorrow/codex/appserver/operations.h"

#include <algorithm>
#include <array>
#include <cctype>
#include <utility>

#include "base/sprintf.h"
#include "base/text/strings.h"
#include "velmorrow/codex/appserver/client.h"
#include "velmorrow/codex/appserver/errors.h"
#include "velmorrow/codex/appserver/events.h"
#include "velmorrow/codex/appserver/protocol.h"

namespace velmorrow::codex::appserver {
namespace {

// A required text: blank fails, the value itself is used untrimmed.
base::Error require(const std::string& value, std::string_view name) {
  // Whitespace alone counts as blank: "  " fails with "<name> is empty", while " t1 " passes and
  // is sent with its spaces.
  if (!base::TrimSpace(value).empty()) return nullptr;
  return base::WithDetail(ErrProtocolViolation, std::string(name) + " is empty");
}

std::string mismatch(const std::string& expected, const std::string& received) {
  return base::Sprintf("expected %q, received %q", expected, received);
}

// A text input becomes one text item; a list of items is sent as given.
base::Result<nlohmann::json> normalizeInput(const nlohmann::json& input) {
  // An empty string or an empty list fails here. Other kinds, such as an object or a number, are
  // not empty and reach the final failure. List elements are not checked.
  bool empty = input.is_string() ? input.get_ref<const std::string&>().empty()
                                 : input.is_array() && input.empty();
  if (empty) return base::Fail(base::WithDetail(ErrProtocolViolation, "input is empty"));
  // Example: "hi" becomes [{"type":"text","text":"hi"}].
  if (input.is_string()) return nlohmann::json::array({{{"type", "text"}, {"text", input}}});
  if (input.is_array()) return input;
  return base::Fail(
      base::WithDetail(ErrProtocolViolation, "input must be text or typed input items"));
}

// Anything other than a string or an object yields an empty type, and both callers reject that as
// an invalid policy.
std::string sandboxType(const nlohmann::json& value) {
  if (value.is_string()) return value.get<std::string>();
  if (value.is_object()) return firstString(value, {"type"});
  return {};
}

// The dashed mode thread/start and thread/resume take.
base::Result<std::string> threadSandboxMode(const nlohmann::json& sandbox) {
  // Both camelCase and dashed spellings are accepted, e.g. {"type":"workspaceWrite"} gives
  // "workspace-write". "externalSandbox" has no dashed form, so thread options reject it even
  // though turnSandboxPolicy accepts it.
  std::string mode = sandboxType(sandbox);
  if (mode == "readOnly") mode = "read-only";
  if (mode == "workspaceWrite") mode = "workspace-write";
  if (mode == "dangerFullAccess") mode = "danger-full-access";
  if (mode != "read-only" && mode != "workspace-write" && mode != "danger-full-access")
    return base::Fail(Recovery(kSandboxPolicyInvalid));
  return mode;
}

// The policy object turn/start takes, its other members kept.
base::Result<nlohmann::json> turnSandboxPolicy(const nlohmann::json& sandbox) {
  // An object sandbox is copied with all its members. A string starts from an empty object, so
  // "read-only" becomes {"type":"readOnly"}.
  nlohmann::json policy = sandbox.is_object() ? sandbox : nlohmann::json::object();
  std::string type = sandboxType(sandbox);
  if (type == "read-only") type = "readOnly";
  if (type == "workspace-write") type = "workspaceWrite";
  if (type == "danger-full-access") type = "dangerFullAccess";
  if (type != "readOnly" && type != "workspaceWrite" && type != "externalSandbox" &&
      type != "dangerFullAccess")
    return base::Fail(Recovery(kSandboxPolicyInvalid));
  policy["type"] = type;
  return policy;
}

// The members thread/start and thread/resume share.
base::Error addThreadOptions(nlohmann::json& params, const ThreadOptions& options) {
  // Raw events are requested on every start and resume. Empty text options are left out rather
  // than sent as empty strings.
  params["experimentalRawEvents"] = true;
  if (!options.Cwd.empty()) params["cwd"] = options.Cwd;
  if (!options.DeveloperInstructions.empty())
    params["developerInstructions"] = options.DeveloperInstructions;
  if (options.ApprovalPolicy) params["approvalPolicy"] = *options.ApprovalPolicy;
  // A bad sandbox returns its failure with params only partly filled, and callers return it before
  // any request is sent.
  if (options.Sandbox) params["sandbox"] = TRY(threadSandboxMode(*options.Sandbox));
  return nullptr;
}

// The answer's "thread" object and its id.
base::Result<std::pair<nlohmann::json, std::string>> answeredThread(const nlohmann::json& answer,
                                                                    std::string_view method) {
  auto thread = answer.find("thread");
  if (thread == answer.end() || !thread->is_object())
    return base::Fail(
        base::WithDetail(ErrProtocolViolation, std::string(method) + ".thread is missing"));
  // The id may be empty at this point: StartThread rejects a blank one, and ResumeThread compares
  // it with the id it asked for.
  return std::pair{*thread, firstString(*thread, {"id", "threadId", "thread_id"})};
}

std::string lowered(std::string text) {
  std::transform(text.begin(), text.end(), text.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return text;
}

}  // namespace

// Nothing tracked changes until the answer holds a thread with an id. The request runs without mu_
// held, and the lock is taken only to update state. The tracked model becomes the answer's model,
// else the requested one, else the previous model_ stays. The active turn is cleared because the
// new thread has none yet.
base::Result<nlohmann::json> Client::StartThread(const base::Context& ctx,
                                                 const ThreadOptions& options) {
  nlohmann::json params = nlohmann::json::object();
  TRY(addThreadOptions(params, options));
  if (!options.Model.empty()) params["model"] = options.Model;
  nlohmann::json answer = TRY(request(ctx, "thread/start", params));
  auto [thread, id] = TRY(answeredThread(answer, "thread/start"));
  TRY(require(id, "thread/start.thread.id"));
  std::string answeredModel = firstString(answer, {"model"});
  std::lock_guard lock(mu_);
  threadID_ = id;
  activeTurnID_.clear();
  if (!answeredModel.empty())
    model_ = answeredModel;
  else if (!options.Model.empty())
    model_ = options.Model;
  return answer;
}

// Unlike StartThread, no model is sent. If the answer names another thread, the call fails with
// kThreadIDMismatch and leaves the tracked thread, turn and model untouched. model_ changes only
// when the answer names a model.
base::Result<nlohmann::json> Client::ResumeThread(const base::Context& ctx,
                                                  const std::string& threadID,
                                                  const ThreadOptions& options) {
  TRY(require(threadID, "threadID"));
  nlohmann::json params = {{"threadId", threadID}};
  TRY(addThreadOptions(params, options));
  nlohmann::json answer = TRY(request(ctx, "thread/resume", params));
  auto [thread, id] = TRY(answeredThread(answer, "thread/resume"));
  if (id != threadID) return base::Fail(Recovery(kThreadIDMismatch, mismatch(threadID, id)));
  std::string answeredModel = firstString(answer, {"model"});
  std::lock_guard lock(mu_);
  threadID_ = threadID;
  activeTurnID_.clear();
  if (!answeredModel.empty()) model_ = answeredModel;
  return answer;
}

base::Result<nlohmann::json> Client::StartTurn(const base::Context& ctx,
                                               const nlohmann::json& input,
                                               const TurnOptions& options) {
  std::string thread, model;
  {
    std::lock_guard lock(mu_);
    // Explicit options win over the tracked thread and model. Both are read under one lock, so
    // they form a consistent pair.
    thread = options.ThreadID.empty() ? threadID_ : options.ThreadID;
    model = options.Model.empty() ? model_ : options.Model;
  }
  TRY(require(thread, "threadID"));
  nlohmann::json items = TRY(normalizeInput(input));
  nlohmann::json params = {{"threadId", thread}, {"input", std::move(items)}};
  if (!options.DeveloperInstructions.empty()) {
    // Developer instructions travel in the collaborationMode settings, which need a model, and the
    // remembered model_ is enough. Example: an empty options.Model with model_ "m1" gives settings
    // {"model":"m1",...}. With neither set, the call fails before any request.
    if (model.empty()) return base::Fail(Recovery(kTurnModelRequiredForDeveloperInstructions));
    nlohmann::json settings = {{"model", model},
                               {"developer_instructions", options.DeveloperInstructions}};
    if (!options.ReasoningEffort.empty()) settings["reasoning_effort"] = options.ReasoningEffort;
    params["collaborationMode"] = {{"mode", "default"}, {"settings", std::move(settings)}};
  } else if (!options.Model.empty()) {
    params["model"] = options.Model;  // The remembered model is not sent.
  }
  if (options.ApprovalPolicy) params["approvalPolicy"] = *options.ApprovalPolicy;
  if (options.SandboxPolicy)
    params["sandboxPolicy"] = TRY(turnSandboxPolicy(*options.SandboxPolicy));
  // Effort is also sent at the top level, even when it already went into the collaboration
  // settings as reasoning_effort.
  if (!options.ReasoningEffort.empty()) params["effort"] = options.ReasoningEffort;
  if (!options.ServiceTier.empty()) params["serviceTier"] = options.ServiceTier;
  nlohmann::json answer = TRY(request(ctx, "turn/start", params));
  auto turn = answer.find("turn");
  if (turn == answer.end() || !turn->is_object())
    return base::Fail(base::WithDetail(ErrProtocolViolation, "turn/start.turn is missing"));
  std::string turnID = firstString(*turn, {"id", "turnId", "turn_id"});
  TRY(require(turnID, "turn/start.turn.id"));
  // The tracked thread and active turn move only after the answer carries a non-blank turn id.
  // model_ takes the resolved model, which may be the one it already held.
  std::lock_guard lock(mu_);
  threadID_ = thread;
  activeTurnID_ = turnID;
  if (!model.empty()) model_ = model;
  return answer;
}

// Missing ids come from the tracked thread and active turn. Each call gets a fresh client message
// id, which waitForUserMessageRecovered uses to pick out this message's echo or history item. If
// the answered turn differs from the expected one, the call fails with kTurnIDMismatch before any
// waiting.
base::Result<UserMessageReceipt> Client::Steer(const base::Context& ctx,
                                               const nlohmann::json& input,
                                               const std::string& threadID,
                                               const std::string& expectedTurnID) {
  auto [thread, turn] = currentIDs(threadID, expectedTurnID);
  TRY(require(thread, "threadID"));
  TRY(require(turn, "expectedTurnID"));
  nlohmann::json items = TRY(normalizeInput(input));
  std::string messageID = nextMessageID();
  nlohmann::json answer = TRY(request(ctx, "turn/steer",
                                      {{"threadId", thread},
                                       {"expectedTurnId", turn},
                                       {"input", std::move(items)},
                                       {"clientUserMessageId", messageID}}));
  std::string answeredTurn = firstString(answer, {"turnId", "turn_id", "id"});
  if (answeredTurn != turn)
    return base::Fail(Recovery(kTurnIDMismatch, mismatch(turn, answeredTurn)));
  return waitForUserMessageRecovered(ctx, thread, turn, messageID);
}

// This returns the raw answer and does not clear the tracked active turn.
base::Result<nlohmann::json> Client::InterruptTurn(const base::Context& ctx,
                                                   const std::string& threadID,
                                                   const std::string& turnID) {
  auto [thread, turn] = currentIDs(threadID, turnID);
  TRY(require(thread, "threadID"));
  TRY(require(turn, "turnID"));
  return request(ctx, "turn/interrupt", {{"threadId", thread}, {"turnId", turn}});
}

// Only the given thread id is used, never the tracked one, and a blank id fails before any
// request.
base::Result<nlohmann::json> Client::ReadThread(const base::Context& ctx,
                                                const std::string& threadID, bool includeTurns) {
  TRY(require(threadID, "threadID"));
  return request(ctx, "thread/read", {{"threadId", threadID}, {"includeTurns", includeTurns}});
}

// Each empty argument is replaced by its tracked value. Both are read under one lock, so the pair
// reflects a single moment.
std::pair<std::string, std::string> Client::currentIDs(const std::string& threadID,
                                                       const std::string& turnID) const {
  std::lock_guard lock(mu_);
  return {threadID.empty() ? threadID_ : threadID, turnID.empty() ? activeTurnID_ : turnID};
}

// The counter rises under mu_, so concurrent callers get distinct ids within a generation. With
// generation_ 2 and nextID_ becoming 3, the id is "velmorrow-2-3".
std::string Client::nextMessageID() {
  std::lock_guard lock(mu_);
  ++nextID_;
  return base::Sprintf("velmorrow-%d-%d", generation_, nextID_);
}

// The checks run in order: the kind, then the exact thread and turn pair, then the status. The
// status is read from the params' "turn" object, first "status" and then "state", and lowered. It
// must be one of kTerminal: "Completed" passes as "completed", while "inProgress" becomes
// "inprogress" and fails with kTurnStatusUnknown.
base::Result<TurnCompletion> TurnCompletedFromEvent(const Event& event, const std::string& threadID,
                                                    const std::string& turnID) {
  static constexpr std::array<std::string_view, 8> kTerminal = {
      "error", "failed", "errored", "canceled", "cancelled", "complete", "completed", "interrupted",
  };
  if (event.Kind != EventKind::TurnCompleted)
    return base::Fail(base::WithDetail(ErrProtocolViolation, "event is not turn/completed"));
  if (event.ThreadID != threadID || event.TurnID != turnID)
    return base::Fail(Recovery(kTurnCompletedIdentityMismatch,
                               base::Sprintf("expected %s/%s, received %s/%s", threadID, turnID,
                                             event.ThreadID, event.TurnID)));
  // Status starts empty and is filled below, and the last member keeps the method and params as
  // received.
  TurnCompletion completion{threadID,
                            turnID,
                            "",
                            objectMember(event.Params, "turn"),
                            {{"method", event.Method}, {"params", event.Params}}};
  completion.Status = lowered(firstString(completion.Turn, {"status", "state"}));
  if (std::find(kTerminal.begin(), kTerminal.end(), completion.Status) == kTerminal.end())
    return base::Fail(Recovery(kTurnStatusUnknown, "unrecognized terminal status"));
  return completion;
}

}  // namespace velmorrow::codex::appserver
