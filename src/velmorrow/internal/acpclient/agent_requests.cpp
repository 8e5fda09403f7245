// Requests the agent makes of the client: permission requests, decided by the
// configured handler on a thread of its own within ControlTimeout, and every other
// method, which the client does not offer.
#include "base/concurrency/chan.h"
#include "base/concurrency/select.h"
#include "base/json/reader.h"
#include "base/text/strings.h"
#include "velmorrow/internal/acpclient/client.h"
#include "velmorrow/internal/acpclient/errors.h"
#include "velmorrow/internal/acpclient/protocol.h"

namespace velmorrow::internal::acpclient {
namespace {

// The request's "id" exactly as the agent wrote it, so the answer echoes it
// byte for byte (a decoded number cannot tell 7 from 7.0).
std::string rawID(std::string_view line) {
  base::Result<std::vector<std::pair<std::string, std::string>>> members =
      base::json::RawMembers(line);
  std::string text;
  if (!members) return text;
  // The decoder keeps the last of duplicate members, and so does this.
  for (const auto& [key, value] : *members) {
    if (key == "id") text = value;
  }
  return text;
}

bool offered(const PermissionRequest& request, std::string_view optionID) {
  for (const PermissionOption& option : request.Options) {
    if (option.OptionID == optionID) return true;
  }
  return false;
}

}  // namespace

base::Error Client::handleAgentRequest(const nlohmann::json& message, std::string_view line) {
  std::string idText = rawID(line);
  std::string method = textMember(message, "method");
  if (method != "session/request_permission") {
    return send(base::Context::Background(), encodeUnsupportedMethod(idText, method));
  }
  auto params = message.find("params");
  PermissionRequest request =
      TRY(decodePermissionParams(params == message.end() ? nullptr : *params));
  TRY(checkSession(request.SessionID));
  request.Raw = std::string(line);
  return send(base::Context::Background(),
              encodePermissionAnswer(idText, decidePermission(request)));
}

std::optional<std::string> Client::decidePermission(const PermissionRequest& request) {
  if (!options_.PermissionHandler) return std::nullopt;
  auto [decisionCtx, cancelDecision] =
      base::WithTimeout(closing_.Context(), options_.ControlTimeout);
  auto answer = base::MakeChan<base::Result<std::string>>(1);
  // Without a thread for the handler there is no decision, as when it gives none.
  if (helpers_.Start([handler = options_.PermissionHandler, decisionCtx = decisionCtx, request,
                      answer] { (void)answer->TrySend(handler(decisionCtx, request)); })) {
    cancelDecision();
    return std::nullopt;
  }
  // The loop reads nothing else meanwhile; a handler that answers late is not
  // waited for again (its thread is joined when the client goes).
  std::optional<base::Result<std::string>> decided;
  base::RecvCase<base::Result<std::string>> answered(answer, &decided);
  base::DoneCase expired(decisionCtx);
  base::Result<std::size_t> fired = base::Select(answered, expired);
  // An answer that comes once the time is up does not count, even when the two
  // were ready together.
  bool inTime = fired && *fired == 0 && !decisionCtx.Err();
  cancelDecision();
  if (!inTime || !decided || !*decided) return std::nullopt;
  std::string chosen(base::TrimSpace(**decided));
  if (!offered(request, chosen)) return std::nullopt;
  return chosen;
}

}  // namespace velmorrow::internal::acpclient
