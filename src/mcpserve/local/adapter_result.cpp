// The result helpers of the local catalogue adapters.
#include "mcpserve/local/adapter_result.h"

#include <nlohmann/json.hpp>

namespace mcpserve {

nlohmann::json adapterFailure(std::string_view message) {
  return nlohmann::json{{"ok", false}, {"error", message}};
}

nlohmann::json adapterResult(base::Result<nlohmann::json> result) {
  if (!result) return adapterFailure(result.error().message());
  return std::move(*result);
}

}  // namespace mcpserve
