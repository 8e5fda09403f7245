// Reading members of the JSON bodies the fake backend receives, which may be of any shape.
#pragma once

#include <string>

#include <nlohmann/json.hpp>

namespace fakebackend {

// The member when it is a text; "" otherwise (also when `object` is not an object).
inline std::string TextMember(const nlohmann::json& object, const char* key) {
  if (!object.is_object()) return "";
  auto found = object.find(key);
  return found != object.end() && found->is_string() ? found->get<std::string>() : "";
}

}  // namespace fakebackend
