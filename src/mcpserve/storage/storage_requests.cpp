#include <charconv>

#include <nlohmann/json.hpp>

#include "mcpserve/backend/backend.h"
#include "mcpserve/backend/tool_arguments.h"
#include "mcpserve/storage/storage_internal.h"

namespace mcpserve {

base::Result<std::string> storageToken(BackendHandler& handler, const base::Context& ctx,
                                       const std::vector<std::string>& scopes) {
  nlohmann::json reply = TRY(handler.post(ctx, "/storage/token", {{"scopes", scopes}}));
  std::string token = textMember(reply, "access_token");
  if (token.empty())
    return base::Fail(base::New("storage capability response did not include access_token"));
  return token;
}

base::Result<rawHTTPResponse> storageRequest(BackendHandler& handler, const base::Context& ctx,
                                             std::string_view method, std::string_view location,
                                             std::string_view storageToken, std::string body,
                                             const base::http::HeaderList& headers,
                                             const RawReplyReading& reading) {
  // The location is joined to the base URL as it stands, so only a path that begins with
  // one "/" stays on the backend; an upload address from a reply must not take the
  // storage token and the file elsewhere.
  if (!location.starts_with('/') || location.starts_with("//"))
    return base::Fail(base::New("storage upload location must be a relative backend path"));
  return handler.rawRequest(ctx, method, location, {}, std::move(body), headers, storageToken,
                            reading);
}

std::optional<std::int64_t> parseDecimal(std::string_view text) {
  if (text.starts_with('+')) {
    text.remove_prefix(1);
    if (text.starts_with('-')) return std::nullopt;
  }
  std::int64_t value = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (text.empty() || ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return value;
}

}  // namespace mcpserve
