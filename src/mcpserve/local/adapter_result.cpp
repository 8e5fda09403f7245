// The result helpers of the local catalogue adapters.
#include "mcpserve/local/adapter_result.h"

#include <nlohmann/json.hpp>

#include "base/sprintf.h"
#include "mcpserve/backend/backend.h"

namespace mcpserve {

nlohmann::json adapterFailure(std::string_view message) {
  return nlohmann::json{{"ok", false}, {"error", message}};
}

nlohmann::json adapterResult(base::Result<nlohmann::json> result) {
  if (!result) return adapterFailure(result.error().message());
  return std::move(*result);
}

base::Error checkWholeBody(const rawHTTPResponse& reply, std::string_view path) {
  if (!reply.BodyTruncated) return nullptr;
  return downloadTooLarge(path);
}

base::Error downloadTooLarge(std::string_view path) {
  return base::Errorf("GET %s: the reply exceeds the 128 MiB download limit", path);
}

}  // namespace mcpserve
