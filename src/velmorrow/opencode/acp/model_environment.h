// The opencode agent reads its configuration, the model included, from the JSON in
// OPENCODE_CONFIG_CONTENT. The adapter merges what the worker inherited there with
// the turn's model and a rule that makes the agent ask before running shell
// commands.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "base/result.h"

namespace velmorrow::opencode::acp {

// `environment` (absent: the worker's own) without its OPENCODE_CONFIG_CONTENT
// entries, followed by one that holds their non-empty values merged in order (later
// keys win), "model" set to `model`, and "bash" set to "ask" in the top-level and
// the build agent's "permission" (a text permission becomes {"*": text}). Fails
// with "opencode acp: OPENCODE_CONFIG_CONTENT is not valid JSON" when an inherited
// value is not a JSON object.
base::Result<std::vector<std::string>> modelEnvironment(
    const std::optional<std::vector<std::string>>& environment, const std::string& model);

}  // namespace velmorrow::opencode::acp
