// The other agents' output lines through their decoders. The first byte picks the
// reader, the next ones how the output arrives; the rest is the output:
//   '0' (mod 3): codex app-server JSON lines, down to the session events and the turn
//                completion the Codex session makes of them;
//   '1': ACP JSON-RPC lines (copilot, devin, grok, opencode): responses, session
//        updates, permission requests and the results of initialize and configuration;
//   '2': opencode's provider log lines, classified and matched to a running prompt.
#include <fuzzer/FuzzedDataProvider.h>

#include <chrono>
#include <cstdint>
#include <string>

#include <nlohmann/json.hpp>

#include "base/json/reader.h"
#include "fuzz/agent_output.h"
#include "nativeagent/codex_events.h"
#include "velmorrow/codex/appserver/events.h"
#include "velmorrow/codex/appserver/operations.h"
#include "velmorrow/codex/appserver/protocol.h"
#include "velmorrow/internal/acpclient/messages.h"
#include "velmorrow/internal/acpclient/protocol.h"
#include "velmorrow/internal/acpclient/provider_tracker.h"
#include "velmorrow/opencode/acp/provider.h"
#include "velmorrow/opencode/acp/provider_record.h"

namespace fuzz {
namespace {

namespace appserver = velmorrow::codex::appserver;
namespace acpclient = velmorrow::internal::acpclient;
namespace opencode = velmorrow::opencode::acp;

// A fixed clock keeps runs reproducible: 2026-01-01T00:00:00Z.
const std::chrono::system_clock::time_point kNow{std::chrono::milliseconds(1767225600000)};

void codexNotification(const nlohmann::json& body) {
  const std::string& method = body["method"].get_ref<const std::string&>();
  appserver::Event event = appserver::parseEvent(method, appserver::objectMember(body, "params"));
  (void)appserver::eventText(event);
  (void)appserver::isReasoningSummary(event);
  (void)event.ExecutionID();
  (void)nativeagent::codexSessionEvent(event, kNow);
  if (event.Kind == appserver::EventKind::ItemCompleted ||
      event.Kind == appserver::EventKind::ToolTerminal)
    (void)nativeagent::codexTerminalStatus(event.Item);
  if (event.Kind != appserver::EventKind::TurnCompleted) return;
  auto completion = appserver::TurnCompletedFromEvent(event, event.ThreadID, event.TurnID);
  if (completion) (void)nativeagent::codexTurnFailure(completion->Turn);
}

void codexLine(std::string_view line) {
  base::Result<appserver::incomingMessage> message = appserver::decodeLine(line);
  if (!message) return;
  base::Result<appserver::messageKind> kind = appserver::classify(message->body);
  if (!kind) return;
  if (*kind == appserver::messageKind::Notification) return codexNotification(message->body);
  (void)appserver::requestKey(message->body.at("id"), message->idNumberText);
}

// Routed as the client's read loop routes: responses, updates and permission requests.
void acpLine(std::string_view line) {
  base::Result<nlohmann::json> parsed = base::json::Parse(line);
  if (!parsed || !parsed->is_object()) return;
  const nlohmann::json& message = *parsed;
  auto member = [&message](const char* key) {
    auto found = message.find(key);
    return found == message.end() ? nlohmann::json() : *found;
  };
  const std::string method = acpclient::textMember(message, "method");
  const bool hasID = message.contains("id");
  if (method.empty() && hasID) {
    (void)acpclient::responseID(message);
    (void)acpclient::responseError(message);
    (void)acpclient::decodeInitializeResult(member("result"));
    (void)acpclient::decodeConfigOptions(member("result"));
  }
  if (method == "session/update" && !hasID) {
    if (auto update = acpclient::decodeUpdateParams(member("params")))
      (void)acpclient::decodeUpdate(*update);
  }
  if (method == "session/request_permission" && hasID)
    (void)acpclient::decodePermissionParams(member("params"));
}

// One prompt is running throughout, so stream starts bind to it and errors match it.
class providerLog {
 public:
  providerLog() { tracker_.Open(1, 0); }

  void line(std::string_view text) {
    (void)opencode::providerRecord(text);
    (void)opencode::logField(text, "level");
    (void)opencode::errorField(text);
    std::optional<acpclient::ProviderEvent> event = opencode::classifyProviderEvent(text);
    if (!event) return;
    if (event->Kind == acpclient::kPrimaryStreamStarted) tracker_.Bind(*event);
    if (event->Kind == acpclient::kProviderError) (void)tracker_.Matching(*event);
  }

 private:
  acpclient::providerTracker tracker_;
};

}  // namespace
}  // namespace fuzz

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  const int reader = data[0] % 3;
  FuzzedDataProvider provider(data + 1, size - 1);
  const auto chunkBytes = provider.ConsumeIntegralInRange<std::size_t>(1, 4096);
  const std::string output = provider.ConsumeRemainingBytesAsString();
  if (reader == 0) fuzz::forEachLine(output, chunkBytes, fuzz::codexLine);
  if (reader == 1) fuzz::forEachLine(output, chunkBytes, fuzz::acpLine);
  if (reader == 2) {
    fuzz::providerLog log;
    fuzz::forEachLine(output, chunkBytes, [&log](std::string_view line) { log.line(line); });
  }
  return 0;
}
