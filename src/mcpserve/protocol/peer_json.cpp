/*
 * Looks up one member's raw value text in JSON object text that was already checked, by walking
 * its members in order.
 */
#include "mcpserve/protocol/peer_json.h"

namespace mcpserve {

base::Result<std::optional<std::string_view>> lastMember(std::string_view checkedObjectText,
                                                         std::string_view name) {
  std::optional<std::string_view> found;
  TRY(base::json::ForEachMember(checkedObjectText,
                                [&](const std::string& key, std::string_view value) {
                                  // Later duplicates overwrite earlier ones, so the last member
                                  // with that name wins.
                                  if (key == name) found = value;
                                  return base::Error();
                                }));
  return found;
}

}  // namespace mcpserve
