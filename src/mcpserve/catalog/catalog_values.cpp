/*
 * Decides whether a catalogue input counts as given, and renders any JSON value as the text used
 * in paths, queries and file names.
 */
#include "mcpserve/catalog/catalog_values.h"

#include <nlohmann/json.hpp>

#include "base/json/writer.h"
#include "base/text/numbers.h"

namespace mcpserve {

bool isGiven(const nlohmann::json& inputs, std::string_view name) {
  if (!inputs.is_object()) return false;
  auto found = inputs.find(name);
  if (found == inputs.end() || found->is_null()) return false;
  // Only null and the empty string count as absent; 0, false, [] and {} are given.
  return !(found->is_string() && found->get_ref<const std::string&>().empty());
}

std::string textForm(const nlohmann::json& value) {
  if (value.is_string()) return value.get<std::string>();
  if (value.is_number()) return base::FormatFloat(value.get<double>());
  if (value.is_boolean()) return value.get<bool>() ? "true" : "false";
  if (value.is_null()) return "";
  return base::json::Encode(value);
}

}  // namespace mcpserve
