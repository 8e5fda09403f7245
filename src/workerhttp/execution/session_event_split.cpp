/*
 * Fits one session event under kMaxSessionEventBody. The payload's size is the length of its JSON
 * encoding, and a null or empty-object payload counts zero. When the text does not fit in what
 * remains, it is cut into consecutive pieces, each carried by a copy of the event.
 */
#include "workerhttp/execution/session_event_split.h"

#include <algorithm>

#include "base/json/writer.h"
#include "base/sprintf.h"
#include "base/text/strings.h"

namespace workerhttp {
namespace {

// Valid exactly when dropping invalid sequences removes nothing.
bool validUTF8(std::string_view text) { return base::DropInvalidUTF8(text).size() == text.size(); }

base::Result<std::int64_t> payloadSize(const workercore::SessionEvent& event) {
  if (!hasPayload(event)) return 0;
  if (!event.Payload.is_object())
    return base::Fail(
        base::Errorf("encode Session event payload: %w", base::New("payload is not an object")));
  base::json::Writer writer;
  writer.Value(event.Payload);
  return static_cast<std::int64_t>(writer.Bytes().size());
}

}  // namespace

bool hasPayload(const workercore::SessionEvent& event) {
  return !event.Payload.is_null() && !(event.Payload.is_object() && event.Payload.empty());
}

base::Result<std::vector<workercore::SessionEvent>> splitSessionEvent(
    const workercore::SessionEvent& event) {
  if (!validUTF8(event.Text)) return base::Fail(base::New("Session event text is not valid UTF-8"));
  const std::int64_t payload = TRY(payloadSize(event));
  // Example: an 8-byte payload leaves 196600 bytes of text per piece.
  const std::int64_t budget = kMaxSessionEventBody - payload;
  if (budget < 0)
    return base::Fail(base::Errorf("Session event payload is %d bytes; maximum event body is %d",
                                   payload, kMaxSessionEventBody));
  if (static_cast<std::int64_t>(event.Text.size()) <= budget)
    return std::vector<workercore::SessionEvent>{event};
  if (budget == 0)
    return base::Fail(base::New("Session event text cannot be split within the event body limit"));
  std::vector<workercore::SessionEvent> pieces;
  std::string_view rest = event.Text;
  while (!rest.empty()) {
    std::size_t n = std::min(rest.size(), static_cast<std::size_t>(budget));
    while (n >= 1 && !validUTF8(rest.substr(0, n))) --n;
    // With valid text, this happens only when the budget is shorter than the next character, e.g.
    // a budget of 2 before a 4-byte character.
    if (n == 0)
      return base::Fail(base::New("Session event text cannot be split at a UTF-8 boundary"));
    // Every field but the text is copied, so each piece repeats the payload.
    workercore::SessionEvent piece = event;
    piece.Text = std::string(rest.substr(0, n));
    pieces.push_back(std::move(piece));
    rest.remove_prefix(n);
  }
  return pieces;
}

}  // namespace workerhttp
