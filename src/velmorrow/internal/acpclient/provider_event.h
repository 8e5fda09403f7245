// What a provider classifier reads out of one line of an agent's own log: the start
// of a model stream, or that stream's provider failure, keyed by the stream.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

namespace velmorrow::internal::acpclient {

inline constexpr std::string_view kPrimaryStreamStarted = "primary_stream_started";
inline constexpr std::string_view kProviderError = "provider_error";

struct ProviderEvent {
  std::string Kind;              // kPrimaryStreamStarted or kProviderError.
  std::int64_t EmittedAtMS = 0;  // Unix milliseconds of the log line.
  std::string CorrelationKey;    // Identifies one model stream.
  std::string SafeMessage;       // Provider errors only: a fixed text, never the provider's.
  bool operator==(const ProviderEvent&) const = default;
};

// Given one trimmed standard-error line; nullopt when the line says nothing of the kind.
using ProviderEventClassifier = std::function<std::optional<ProviderEvent>(std::string_view)>;

}  // namespace velmorrow::internal::acpclient
