/*
 * Answers every call with the same error object, whatever the handler, context, inputs or
 * reservation.
 */
#include "mcpserve/temporary_url.h"

#include <nlohmann/json.hpp>

namespace mcpserve {

nlohmann::json handleTemporaryURL(BackendHandler&, const base::Context&, const nlohmann::json&,
                                  const nlohmann::json&) {
  return nlohmann::json{{"error", "temporary URLs are not available yet"}};
}

}  // namespace mcpserve
