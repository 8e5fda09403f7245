// The methods the server answers, and `tools/call`: checked against the catalogue, then run
// by the handler under the call's deadline and the client's cancellation.
#include <chrono>
#include <functional>
#include <memory>

#include <nlohmann/json.hpp>

#include "base/json/reader.h"
#include "base/json/writer.h"
#include "base/sprintf.h"
#include "mcpserve/protocol/large_calls.h"
#include "mcpserve/protocol/peer_json.h"
#include "mcpserve/protocol/server.h"
#include "mcpserve/protocol/validate_arguments.h"

namespace mcpserve {
namespace {

constexpr std::chrono::seconds kCallDeadline{60};
const base::Error errCancelledByClient = base::Sentinel("request cancelled by the client");
constexpr std::string_view kLatestProtocol = "2025-11-25";
constexpr std::string_view kEchoedProtocols[] = {"2024-11-05", "2025-03-26", "2025-06-18"};

// Only the one member is read: the others (the client's name and capabilities) may hold
// anything the grammar allows, such as a number too large to read.
std::string protocolVersion(std::string_view params) {
  auto member = lastMember(params, "protocolVersion");
  if (!member) return std::string(kLatestProtocol);
  auto version = base::json::Parse(member->value_or("null"));
  if (!version || !version->is_string()) return std::string(kLatestProtocol);
  for (std::string_view known : kEchoedProtocols) {
    if (version->get_ref<const std::string&>() == known) return std::string(known);
  }
  return std::string(kLatestProtocol);
}

// The answer frame of a call to `tool` ("" when no tool has that name), held to the answer
// limit as it will be sent; a longer one is answered with the limit's failure instead.
std::string toolAnswer(std::string_view id, std::string_view tool, std::string_view text,
                       bool isError, std::string_view structured = "") {
  if (text.size() <= kMaxAnswerBytes) {
    std::string frame = toolCallFrame(id, text, isError, structured);
    if (frame.size() - id.size() <= kMaxAnswerBytes) return frame;
  }
  std::string failure = errAnswerTooLong.message();
  if (!tool.empty()) failure = base::Sprintf("Error executing tool %s: %s", tool, failure);
  return toolCallFrame(id, failure, true);
}

std::string toolError(std::string_view id, std::string_view tool, std::string_view text) {
  return toolAnswer(id, tool, text, true);
}

struct ToolCall {
  std::string name;
  // Raw JSON within the request's params, not a copy: a call waiting for a place among
  // the large calls holds its request, and a copy of megabytes of arguments beside it
  // would double what each waiting call holds. Empty when absent.
  std::string_view arguments;
};

// `tools/call` params: {"name": text, "arguments": raw}. Null params read as empty. The
// call views `params`, which must outlive it.
std::optional<ToolCall> readToolCall(std::string_view params) {
  if (params.empty()) return std::nullopt;
  if (params == "null") return ToolCall{};
  ToolCall call;
  const base::Error unreadableName = base::New("tool name is not text");
  base::Error err =
      base::json::ForEachMember(params, [&](const std::string& key, std::string_view raw) {
        if (key == "arguments") call.arguments = raw;
        if (key != "name") return base::Error();
        auto value = base::json::Parse(raw);
        if (!value || !(value->is_string() || value->is_null())) return unreadableName;
        call.name = value->is_string() ? value->get<std::string>() : "";
        return base::Error();
      });
  if (err) return std::nullopt;
  return call;
}

bool blankName(std::string_view name) {
  return name.find_first_not_of(" \t\r\n\v\f") == std::string_view::npos;
}

// The call's deadline; for wait_agent_session_start its own timeout, which the wait and
// the call share. Failures are the JSON-RPC error message.
base::Result<std::chrono::seconds> callDeadline(std::string_view name, std::string_view arguments) {
  if (name != "wait_agent_session_start") return kCallDeadline;
  // Only the one member is read: the arguments may be large, and the handler builds them.
  auto member = lastMember(arguments, "timeout_seconds");
  if (!member) return base::Fail(base::New("arguments must be an object"));
  auto value = base::json::Parse(member->value_or("null"), kPeerJSON);
  if (value && value->is_null()) return kCallDeadline;
  // The same whole number of seconds however it is written: 30, 30.0 or 3e1.
  std::optional<std::int64_t> seconds = value ? integerValue(*value) : std::nullopt;
  if (!seconds) return base::Fail(base::New("timeout_seconds must be a whole number of seconds"));
  if (*seconds < 1 || *seconds > 60)
    return base::Fail(base::New("timeout_seconds must be between 1 and 60"));
  return std::chrono::seconds(*seconds);
}

// What a tool that declares an output schema also answers as structured content: its list
// as the member "result", the shape both output schemas give. Clients check it against the
// schema, and some refuse a result without it. A result that is not a list has none.
std::string structuredContent(const ToolResult& result) {
  const nlohmann::json* value = result.value();
  if (value == nullptr || !value->is_array()) return "";
  base::json::Writer writer;
  writer.BeginObject().Key("result").Value(*value).EndObject();
  return writer.Take();
}

// The call's arguments as a text of their own, made in place of the frame they lie in when
// the call holds it (so a large text is not copied), for the handler to free once it has
// read them. Every other view of the frame ends here.
std::string takeArguments(std::unique_ptr<std::string> frame, std::string_view arguments) {
  std::less<const char*> before;
  if (!frame || before(arguments.data(), frame->data()) ||
      before(frame->data() + frame->size(), arguments.data() + arguments.size()))
    return std::string(arguments);
  std::string& text = *frame;
  auto start = static_cast<std::size_t>(arguments.data() - text.data());
  text.erase(start + arguments.size());
  text.erase(0, start);
  return std::move(text);
}

}  // namespace

std::optional<std::string> Server::invoke(const base::Context& ctx, const rpcRequest& request,
                                          std::string_view id, std::unique_ptr<std::string> frame) {
  const std::string& method = request.method;
  if (method == "ping") return resultFrame(id, "{}");
  if (method == "shutdown") {
    Close();
    return bareFrame(id);
  }
  if (method == "initialize") return initialize(request, id);
  if (!initialized()) return errorFrame(id, kInvalidParams, "Invalid request parameters");
  if (method == "tools/list") {
    auto registry = registry_();
    if (!registry) return errorFrame(id, kHandlerFailed, "handler failed");
    return registry->ToolsListResponse(id);
  }
  if (method == "tools/call") return invokeTool(ctx, request, id, std::move(frame));
  if (method == "prompts/list") return resultFrame(id, R"({"prompts":[]})");
  if (method == "resources/list") return resultFrame(id, R"({"resources":[]})");
  if (method == "resources/templates/list") return resultFrame(id, R"({"resourceTemplates":[]})");
  return errorFrame(id, kInvalidParams, "Invalid request parameters");
}

// The mark comes before the parameters are looked at: an `initialize` with bad parameters
// still initialises the server.
std::string Server::initialize(const rpcRequest& request, std::string_view id) {
  {
    std::unique_lock lock(stateMu_);
    if (initialized_) {
      lock.unlock();
      return errorFrame(id, kInvalidRequest, "initialize already completed");
    }
    initialized_ = true;
  }
  if (request.params.empty()) return errorFrame(id, kInvalidRequest, "Invalid request parameters");
  return resultFrame(id, initializeResult(protocolVersion(request.params)));
}

std::optional<std::string> Server::invokeTool(const base::Context& ctx, const rpcRequest& request,
                                              std::string_view id,
                                              std::unique_ptr<std::string> frame) {
  std::optional<ToolCall> call = readToolCall(request.params);
  if (!call || blankName(call->name))
    return errorFrame(id, kInvalidParams, "tool name is required");
  auto registry = registry_();
  if (!registry) return errorFrame(id, kHandlerFailed, "handler failed");
  const ToolDefinition* tool = registry->Lookup(call->name);
  if (tool == nullptr) return toolError(id, "", "Unknown tool: " + call->name);
  if (call->arguments.empty()) call->arguments = "{}";
  if (base::Error err = validateToolArguments(*tool, call->arguments))
    return toolError(id, tool->name, base::Sprintf("Error executing tool %s: %s", call->name, err));
  auto deadline = callDeadline(call->name, call->arguments);
  if (!deadline) return errorFrame(id, kInvalidParams, deadline.error().message());
  if (handler_ == nullptr)
    return toolError(id, tool->name,
                     base::Sprintf("Error executing tool %s: handler is unavailable", call->name));
  return invokeHandler(ctx, id, *tool, takeArguments(std::move(frame), call->arguments), *deadline);
}

std::optional<std::string> Server::invokeHandler(const base::Context& ctx, std::string_view id,
                                                 const ToolDefinition& tool, std::string arguments,
                                                 std::chrono::seconds deadline) {
  const std::string& name = tool.name;
  // The client's cancellation leaves its own cause, told apart from the deadline and the
  // end of serving, which are answered.
  auto [clientCtx, cancelByClient] = base::WithCancelCause(ctx);
  base::ScopedCancel endClient(cancelByClient);
  auto [callCtx, cancelCall] = base::WithTimeout(clientCtx, deadline);
  base::ScopedCancel endCall(cancelCall);
  std::string key(requestKey(id));
  // The table may run it after this call is over; the context then is ended already.
  base::CancelFunc cancelFromClient = [cancel = cancelByClient] { cancel(errCancelledByClient); };
  std::uint64_t registration = key.empty() ? 0 : inflight_.Register(key, cancelFromClient);
  // Ends the call's registration however the handler leaves, a throw included, and
  // before endCall ends its context.
  struct Unregistration {
    InflightTable& inflight;
    const std::string& key;
    std::uint64_t registration;
    ~Unregistration() {
      if (!key.empty()) inflight.Unregister(key, registration);
    }
  } unregister{inflight_, key, registration};

  // Any place among the large calls the handler leaves the call holding (for a large reply)
  // is given back once the answer is made and the result released.
  LargeCallScope largeCall;
  base::Result<ToolResult> result = handler_->Invoke(callCtx, name, std::move(arguments));
  // A cancelled request gets no response: the client has forgotten its id.
  if (base::Is(clientCtx.Cause(), errCancelledByClient)) return std::nullopt;
  if (result && !result->reportsFailure() && callCtx.Err()) result = base::Fail(callCtx.Err());
  base::Result<std::string> text = result ? renderToolResult(*result) : base::Fail(result.error());
  std::string structured;
  if (text && !tool.outputSchema.empty()) structured = structuredContent(*result);
  result = ToolResult::Null();  // The value, the largest of all, goes before the frame is made.
  if (text) {
    if (tool.outputSchema.empty()) return toolAnswer(id, name, *text, false);
    // A result without the schema's shape (a refusal such as {"ok": false, "error": ...})
    // is answered as an error, which clients do not check against the schema: as a success
    // without structured content they would refuse it, and the agent never see the reason.
    return toolAnswer(id, name, *text, structured.empty(), structured);
  }
  diagnose("MCP handler returned a classified error");
  return toolError(id, name, base::Sprintf("Error executing tool %s: %s", name, text.error()));
}

void Server::cancelRequest(std::string_view params) {
  auto members = base::json::CheckedRawMemberViews(params);
  if (!members) return;
  std::string_view key;
  for (const auto& [name, raw] : *members) {
    if (name == "requestId") key = requestKey(raw);
  }
  if (!key.empty()) inflight_.Cancel(key);
}

}  // namespace mcpserve
