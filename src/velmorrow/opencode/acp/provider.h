// The opencode agent's provider-log classifier: reads one line of the log the agent
// writes on standard error and recognises the start of the primary agent's model
// stream and that stream's provider failure (rate limit, quota, billing, ...).
#pragma once

#include <optional>
#include <string_view>

#include "velmorrow/internal/acpclient/provider_event.h"

namespace velmorrow::opencode::acp {

// A ProviderEventClassifier: kPrimaryStreamStarted for an info "stream" line of the
// primary "build" agent, kProviderError for its error "stream error" line carrying an
// AI_APICallError, whose SafeMessage is "AI_APICallError: " and a fixed text chosen by
// the error's detail (never the provider's own words). Lines in opencode's JSON form
// and in its key=value text form read alike. Anything else, or a line without a
// parseable timestamp, run, session, provider, model and small flag, gives nullopt.
// Keeps no state; safe from any thread.
std::optional<internal::acpclient::ProviderEvent> classifyProviderEvent(std::string_view line);

}  // namespace velmorrow::opencode::acp
