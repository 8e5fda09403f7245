/*
 * Typed readers of a JSON arguments object. Lookups go through findMember, except in
 * takeStringValue, which needs a mutable member. Absence, a non-object or a wrong JSON type gives
 * the fallback. Only stringValue and takeStringValue trim. truncatedInt clamps any number into
 * int64.
 */
#include "mcpserve/backend/tool_arguments.h"

#include <cmath>
#include <limits>

#include <nlohmann/json.hpp>

#include "base/text/strings.h"

namespace mcpserve {
const nlohmann::json* findMember(const nlohmann::json& object, std::string_view key) {
  if (!object.is_object()) return nullptr;
  auto found = object.find(key);
  return found == object.end() ? nullptr : &*found;
}

std::string stringValue(const nlohmann::json& arguments, std::string_view key) {
  const nlohmann::json* value = findMember(arguments, key);
  if (value == nullptr || !value->is_string()) return "";
  return std::string(base::TrimSpace(value->get_ref<const std::string&>()));
}

std::string takeStringValue(nlohmann::json& arguments, std::string_view key) {
  if (!arguments.is_object()) return "";
  auto found = arguments.find(key);
  if (found == arguments.end() || !found->is_string()) return "";
  std::string text;
  // The swap takes the member's buffer and leaves an empty string behind, so nothing is copied.
  text.swap(found->get_ref<std::string&>());
  // Trimmed in place: a copy of the trimmed part would hold the text twice.
  std::string_view trimmed = base::TrimSpace(text);
  if (trimmed.empty()) return "";
  auto start = static_cast<std::size_t>(trimmed.data() - text.data());
  // The tail is erased first so that start stays valid. For example, "  ab " gives start 2 and
  // size 2: erasing from 4 and then the first 2 leaves "ab".
  text.erase(start + trimmed.size());
  text.erase(0, start);
  return text;
}

std::string textMember(const nlohmann::json& object, std::string_view key) {
  const nlohmann::json* value = findMember(object, key);
  if (value == nullptr || !value->is_string()) return "";
  return value->get<std::string>();
}

std::int64_t intValue(const nlohmann::json& arguments, std::string_view key,
                      std::int64_t fallback) {
  const nlohmann::json* value = findMember(arguments, key);
  return value == nullptr ? fallback : truncatedInt(*value, fallback);
}

std::int64_t truncatedInt(const nlohmann::json& value, std::int64_t fallback) {
  if (!value.is_number()) return fallback;
  if (value.is_number_integer()) {
    // Unsigned values above the int64 maximum are clamped to it and not converted.
    if (value.is_number_unsigned() &&
        value.get<std::uint64_t>() > std::uint64_t(std::numeric_limits<std::int64_t>::max()))
      return std::numeric_limits<std::int64_t>::max();
    return value.get<std::int64_t>();
  }
  double number = std::trunc(value.get<double>());
  // Infinity passes this check and is caught by the clamps below.
  if (std::isnan(number)) return fallback;
  // 9.2233720368547758e18 is 2^63, which a cast to int64 cannot hold. For example, 1e19 gives the
  // maximum and -3.7 gives -3.
  if (number >= 9.2233720368547758e18) return std::numeric_limits<std::int64_t>::max();
  if (number <= -9.2233720368547758e18) return std::numeric_limits<std::int64_t>::min();
  return static_cast<std::int64_t>(number);
}

bool boolValue(const nlohmann::json& arguments, std::string_view key, bool fallback) {
  const nlohmann::json* value = findMember(arguments, key);
  if (value == nullptr || !value->is_boolean()) return fallback;
  return value->get<bool>();
}

nlohmann::json listMember(const nlohmann::json& object, std::string_view key) {
  const nlohmann::json* value = findMember(object, key);
  // A copy is returned, and a member that is not an array gives an empty list, not null.
  return value != nullptr && value->is_array() ? *value : nlohmann::json::array();
}

nlohmann::json memberOrNull(const nlohmann::json& object, std::string_view key) {
  const nlohmann::json* value = findMember(object, key);
  return value == nullptr ? nlohmann::json() : *value;
}

}  // namespace mcpserve
