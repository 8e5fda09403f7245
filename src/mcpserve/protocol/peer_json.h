// How JSON from a peer is read: a client's tool arguments and the backend's replies.
#pragma once

#include <optional>
#include <string_view>

#include "base/json/reader.h"
#include "base/result.h"

namespace mcpserve {

// A frame or a reply within its size limit may still hold millions of tiny values, each
// a separate allocation once parsed (8 MiB of "{}," would take about 240 MiB). No real
// argument or reply comes near this many elements; it keeps one parsed input to about
// 90 MiB.
inline constexpr base::json::ParseOptions kPeerJSON{.MaxElements = 1 << 20};

// The value text of the last member named `name` (as decoded) of an object text already
// checked, such as a span of a checked frame: the member parsing the object would keep,
// found a member at a time, so that the others, however many, cost nothing to hold. nullopt
// when there is none; fails when the text is not an object.
base::Result<std::optional<std::string_view>> lastMember(std::string_view checkedObjectText,
                                                         std::string_view name);

}  // namespace mcpserve
