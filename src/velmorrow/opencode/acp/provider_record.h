// One opencode log line taken apart: the values the provider classifier looks at,
// from a JSON line or from a text line of blank-separated key=value fields.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

namespace velmorrow::opencode::acp {

struct providerLogRecord {
  std::int64_t TimestampMS = 0;  // Unix milliseconds.
  std::string Run;               // The four parts of the stream's key, trimmed.
  std::string SessionID;
  std::string ProviderID;
  std::string ModelID;
  bool Small = false;
  std::string Level;    // Trimmed, lower case.
  std::string Message;  // Trimmed, lower case.
  std::string Agent;    // Trimmed, case kept.
  std::string Mode;     // Trimmed, lower case.
  // The error part: any JSON value of a JSON line; a text line's decoded {...} object,
  // or its text. Null when the line has none.
  nlohmann::json Error;
};

// nullopt when the timestamp does not parse, one of the four key parts is blank, or
// small is missing or not a flag.
std::optional<providerLogRecord> providerRecord(std::string_view line);

// The value of `key` in a text line: the first ` key=value` or ` key="value"` (key in
// any letter case) before the error part; empty when there is none.
std::string logField(std::string_view line, std::string_view key);

// The error part of a text line, after its first `error=` or `error.error=`: the
// balanced {...} decoded as JSON (or as text when it does not decode), otherwise the
// rest as text without a trailing "stream error"; nullopt when there is none.
std::optional<nlohmann::json> errorField(std::string_view line);

}  // namespace velmorrow::opencode::acp
