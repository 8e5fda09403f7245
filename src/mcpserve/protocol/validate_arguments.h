// The check of a `tools/call`'s arguments against the tool's input schema, run before the
// handler sees them. Only the top-level members are checked: required names, and each
// named member's type, anyOf alternatives and enum.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "base/error.h"
#include "mcpserve/protocol/registry.h"

namespace mcpserve {

// A schema property as the check reads it; every other member is ignored.
struct argumentProperty {
  std::string type;
  std::vector<argumentProperty> anyOf;
  std::vector<nlohmann::json> enumValues;  // "enum"
};

// Null when the arguments (JSON text already checked, such as a span of a checked frame)
// satisfy the tool's input schema; otherwise a failure whose text the server places after
// "Error executing tool <name>: ". Only the members the schema names are read.
base::Error validateToolArguments(const ToolDefinition& tool, std::string_view arguments);

// The value of a number the "integer" type takes: one without a fractional part, within the
// signed 64-bit range, however it is written (3, 3.0 and 1e2 are; 2.5 and 1e20 are not).
// nullopt for any other value.
std::optional<std::int64_t> integerValue(const nlohmann::json& value);

// Whether one decoded argument value matches its property.
bool argumentValueMatches(const nlohmann::json& value, const argumentProperty& property);

}  // namespace mcpserve
