// Reading members of the JSON bodies the fake backend receives, which may be of any shape.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include <nlohmann/json.hpp>

#include "base/json/reader.h"

namespace fakebackend {

// The member when it is a text; "" otherwise (also when `object` is not an object).
inline std::string TextMember(const nlohmann::json& object, const char* key) {
  if (!object.is_object()) return "";
  auto found = object.find(key);
  return found != object.end() && found->is_string() ? found->get<std::string>() : "";
}

// The member when it is an integer; -1 otherwise.
inline std::int64_t IntMember(const nlohmann::json& object, const char* key) {
  if (!object.is_object()) return -1;
  auto found = object.find(key);
  return found != object.end() && found->is_number_integer() ? found->get<std::int64_t>() : -1;
}

// A request body as a JSON object; nullopt for anything else.
inline std::optional<nlohmann::json> ParseObject(const std::string& body) {
  auto value = base::json::Parse(body);
  if (!value || !value->is_object()) return std::nullopt;
  return *value;
}

}  // namespace fakebackend
