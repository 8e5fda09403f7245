/*
 * Builds the chat event for what a person typed and decides how long the backend client may hold a
 * session event. humanPromptEvent turns a command into a "user_message" event whose text is the
 * prompt followed by one paperclip line per attachment. sessionEventDeliveryDelay looks for the
 * backend's optional delay capability with a dynamic_cast and caps the delay it returns. Neither
 * function keeps any state between calls.
 */
#include "workerapp/sessions/human_prompt.h"

#include <algorithm>

#include <nlohmann/json.hpp>

#include "base/text/strings.h"
#include "workercore/backend.h"
#include "workercore/backend_capabilities.h"

namespace workerapp {
namespace {

// Upper bound on any delay: a backend asking 8 s gets 5 s.
constexpr std::chrono::nanoseconds kMaxDeliveryDelay = std::chrono::seconds(5);

// A key whose value is JSON null counts as absent, and so does any key of a payload that is not an
// object.
bool hasPresentMember(const nlohmann::json& payload, const char* key) {
  if (!payload.is_object()) return false;
  auto found = payload.find(key);
  return found != payload.end() && !found->is_null();
}

}  // namespace

std::optional<workercore::SessionEvent> humanPromptEvent(const workercore::Command& command,
                                                         base::Time now) {
  if (command.Prewarm || command.PromptOrigin != "human_chat_v1") return std::nullopt;
  // A prompt of only whitespace with no attachments publishes nothing.
  if (base::TrimSpace(command.Prompt).empty() && command.Attachments.empty()) return std::nullopt;

  workercore::SessionEvent event;
  event.EventAt = base::FormatRFC3339Nano(now);
  event.Actor = "user";
  event.Type = "user_message";
  event.Payload = nlohmann::json::object();
  event.Payload["prompt_origin"] = command.PromptOrigin;
  event.Payload["client_command_id"] = command.ID;
  std::string text = command.Prompt;
  if (!command.Attachments.empty()) {
    nlohmann::json attachments = nlohmann::json::array();
    std::string lines;
    for (const workercore::Attachment& attachment : command.Attachments) {
      attachments.push_back({{"file_id", attachment.FileID},
                             {"name", attachment.Name},
                             {"mime", attachment.Mime},
                             {"size", attachment.Size}});
      if (!lines.empty()) lines += "\n";
      lines += "\xF0\x9F\x93\x8E " + attachment.Name;  // U+1F4CE, a paperclip.
    }
    event.Payload["attachments"] = std::move(attachments);
    // With prompt "hi" and attachments a.txt and b.png the text becomes "hi", a blank line, then
    // one paperclip line each; an empty prompt leaves only the attachment lines once the leading
    // newlines are trimmed.
    text = std::string(base::TrimSpace(command.Prompt + "\n\n" + lines));
  }
  event.Text = std::move(text);
  return event;
}

std::chrono::nanoseconds sessionEventDeliveryDelay(workercore::Backend& backend,
                                                   const std::string& sessionID,
                                                   const workercore::SessionEvent& event) {
  // Failure statuses and payloads carrying an error or failure member are sent with no delay.
  if (event.Status == "error" || event.Status == "failed") return {};
  if (hasPresentMember(event.Payload, "error") || hasPresentMember(event.Payload, "failure"))
    return {};
  if (event.Type != "tool_call" && event.Type != "tool_result" && event.Type != "user_message")
    return {};
  auto* delays = dynamic_cast<workercore::eventDeliveryDelayBackend*>(&backend);
  if (delays == nullptr) return {};
  std::chrono::nanoseconds delay = delays->IntermediateEventDeliveryDelay(sessionID);
  // A zero or negative delay from the backend means no holding.
  if (delay <= std::chrono::nanoseconds::zero()) return {};
  return std::min(delay, kMaxDeliveryDelay);
}

}  // namespace workerapp
