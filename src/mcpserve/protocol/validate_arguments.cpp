// Argument checking. The texts of the missing-member failure reproduce the message form of
// the data-validation library the tools were first written with, which agents already know.
#include "mcpserve/protocol/validate_arguments.h"
#include "mcpserve/protocol/peer_json.h"

#include <cmath>
#include <map>
#include <optional>

#include <nlohmann/json.hpp>

#include "base/json/reader.h"
#include "base/sprintf.h"

namespace mcpserve {
namespace {

const base::Error kNotObject = base::Sentinel("arguments must be an object");
const base::Error kBadSchema = base::Sentinel("tool schema is invalid");

std::optional<argumentProperty> readProperty(const nlohmann::json& value) {
  if (!value.is_object()) return std::nullopt;
  argumentProperty property;
  if (auto it = value.find("type"); it != value.end() && !it->is_null()) {
    if (!it->is_string()) return std::nullopt;
    property.type = it->get<std::string>();
  }
  if (auto it = value.find("anyOf"); it != value.end() && !it->is_null()) {
    if (!it->is_array()) return std::nullopt;
    for (const nlohmann::json& alternative : *it) {
      std::optional<argumentProperty> read = readProperty(alternative);
      if (!read) return std::nullopt;
      property.anyOf.push_back(std::move(*read));
    }
  }
  if (auto it = value.find("enum"); it != value.end() && !it->is_null()) {
    if (!it->is_array()) return std::nullopt;
    property.enumValues.assign(it->begin(), it->end());
  }
  return property;
}

struct Schema {
  std::vector<std::string> required;
  std::map<std::string, argumentProperty, std::less<>> properties;
};

base::Result<Schema> readSchema(std::string_view text) {
  auto parsed = base::json::Parse(text);
  if (!parsed || !parsed->is_object()) return base::Fail(kBadSchema);
  Schema schema;
  if (auto it = parsed->find("required"); it != parsed->end() && !it->is_null()) {
    if (!it->is_array()) return base::Fail(kBadSchema);
    for (const nlohmann::json& name : *it) {
      if (!name.is_string()) return base::Fail(kBadSchema);
      schema.required.push_back(name.get<std::string>());
    }
  }
  if (auto it = parsed->find("properties"); it != parsed->end() && !it->is_null()) {
    if (!it->is_object()) return base::Fail(kBadSchema);
    for (const auto& [name, value] : it->items()) {
      std::optional<argumentProperty> property = readProperty(value);
      if (!property) return base::Fail(kBadSchema);
      schema.properties.emplace(name, std::move(*property));
    }
  }
  return schema;
}

std::string missingFields(std::string_view tool, const std::vector<std::string>& missing) {
  std::string text = base::Sprintf("%d validation errors for %sArguments\n", missing.size(), tool);
  for (std::size_t i = 0; i < missing.size(); ++i) {
    if (i > 0) text += "\n";
    text += missing[i];
    text += "\n  Field required [type=missing, input_value={}, input_type=dict]";
    text += "\n    For further information visit https://errors.pydantic.dev/2.12/v/missing";
  }
  return text;
}

bool typeMatches(const nlohmann::json& value, std::string_view type) {
  if (type.empty()) return true;
  if (type == "null") return value.is_null();
  if (type == "array") return value.is_array();
  if (type == "number") return value.is_number();
  if (type == "object") return value.is_object();
  if (type == "string") return value.is_string();
  if (type == "boolean") return value.is_boolean();
  if (type == "integer") return integerValue(value).has_value();
  return false;
}

bool enumContains(const std::vector<nlohmann::json>& values, const nlohmann::json& value) {
  for (const nlohmann::json& candidate : values) {
    if (candidate.is_number() && value.is_number()) {
      if (candidate.get<double>() == value.get<double>()) return true;
      continue;
    }
    if (candidate == value) return true;
  }
  return false;
}

bool hasEnum(const argumentProperty& property) {
  if (!property.enumValues.empty()) return true;
  for (const argumentProperty& alternative : property.anyOf) {
    if (hasEnum(alternative)) return true;
  }
  return false;
}

// A member's value as its check needs it. An object, array or string stands in as an empty
// one of its kind, unless an enum must compare it whole: the types are all the check looks
// at (the text is valid JSON already), and building a large argument twice (here and in the
// handler) would double what the call holds. Other values are short, and are parsed.
base::Result<nlohmann::json> checkedValue(std::string_view raw, const argumentProperty& property) {
  if (!hasEnum(property)) {
    if (raw.starts_with('{')) return nlohmann::json::object();
    if (raw.starts_with('[')) return nlohmann::json::array();
    if (raw.starts_with('"')) return nlohmann::json::string_t();
  }
  return base::json::Parse(raw, kPeerJSON);
}

}  // namespace

std::optional<std::int64_t> integerValue(const nlohmann::json& value) {
  if (value.is_number_integer()) {
    if (value.is_number_unsigned() &&
        value.get<std::uint64_t>() > static_cast<std::uint64_t>(INT64_MAX))
      return std::nullopt;
    return value.get<std::int64_t>();
  }
  if (!value.is_number_float()) return std::nullopt;
  double number = value.get<double>();
  // 2^63 itself is out of range; -2^63 is in.
  if (std::trunc(number) != number || number < -9223372036854775808.0 ||
      number >= 9223372036854775808.0)
    return std::nullopt;
  return static_cast<std::int64_t>(number);
}

bool argumentValueMatches(const nlohmann::json& value, const argumentProperty& property) {
  if (!property.anyOf.empty()) {
    for (const argumentProperty& alternative : property.anyOf) {
      if (argumentValueMatches(value, alternative)) return true;
    }
    return false;
  }
  if (!typeMatches(value, property.type)) return false;
  return property.enumValues.empty() || enumContains(property.enumValues, value);
}

base::Error validateToolArguments(const ToolDefinition& tool, std::string_view arguments) {
  if (base::Error err = base::json::CheckSize(arguments, kPeerJSON);
      base::Is(err, base::json::ErrTooManyElements))
    return err;
  Schema schema = TRY(readSchema(tool.inputSchema));
  // Walked a member at a time, keeping a view of those the schema names only: a client may
  // send megabytes of members, many and small, that no check reads. As when the object is
  // parsed, the last of duplicate members is the one checked.
  std::map<std::string_view, std::string_view> named;
  base::Error walked =
      base::json::ForEachMember(arguments, [&](const std::string& name, std::string_view raw) {
        auto property = schema.properties.find(name);
        if (property != schema.properties.end()) named[property->first] = raw;
        return base::Error();
      });
  if (walked) return kNotObject;
  std::vector<std::string> missing;
  for (const std::string& name : schema.required) {
    if (!named.contains(name)) missing.push_back(name);
  }
  if (!missing.empty()) return base::New(missingFields(tool.name, missing));
  for (const auto& [name, raw] : named) {
    const argumentProperty& property = schema.properties.find(name)->second;
    auto value = checkedValue(raw, property);
    if (!value || !argumentValueMatches(*value, property))
      return base::Errorf("%s has an invalid type or enum value", name);
  }
  return nullptr;
}

}  // namespace mcpserve
