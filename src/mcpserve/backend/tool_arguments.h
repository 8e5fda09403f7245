// Reading a tool call's arguments as the handlers do: a value of the wrong JSON type counts
// as absent, texts are trimmed. Also the untrimmed readers of reply and catalogue objects.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include <nlohmann/json_fwd.hpp>

namespace mcpserve {

// The member, or nullptr when it is absent or `object` is not an object.
const nlohmann::json* findMember(const nlohmann::json& object, std::string_view key);
// The member when it is a JSON string, trimmed; "" otherwise.
std::string stringValue(const nlohmann::json& arguments, std::string_view key);
// stringValue taken out of `arguments` rather than copied (the member is left an empty
// string), for a text that may be megabytes long and that the caller moves on.
std::string takeStringValue(nlohmann::json& arguments, std::string_view key);
// The member when it is a JSON string, untrimmed; "" otherwise (also when `object` is not
// an object).
std::string textMember(const nlohmann::json& object, std::string_view key);
// The member when it is a JSON number, truncated toward zero (and held within 64 bits);
// `fallback` otherwise.
std::int64_t intValue(const nlohmann::json& arguments, std::string_view key, std::int64_t fallback);
// A JSON number truncated toward zero and held within 64 bits (NaN gives `fallback`);
// `fallback` for any other value.
std::int64_t truncatedInt(const nlohmann::json& value, std::int64_t fallback);
// The member when it is a JSON boolean; `fallback` otherwise.
bool boolValue(const nlohmann::json& arguments, std::string_view key, bool fallback);

// The member when it is a JSON list; an empty list otherwise (also when `object` is not
// an object).
nlohmann::json listMember(const nlohmann::json& object, std::string_view key);

// The member as it is; null when it is missing (also when `object` is not an object).
nlohmann::json memberOrNull(const nlohmann::json& object, std::string_view key);

}  // namespace mcpserve
