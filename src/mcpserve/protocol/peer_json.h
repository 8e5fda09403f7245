// How JSON from a peer is read: a client's tool arguments and the backend's replies.
#pragma once

#include "base/json/reader.h"

namespace mcpserve {

// A frame or a reply within its size limit may still hold millions of tiny values, each
// a separate allocation once parsed (8 MiB of "{}," would take about 240 MiB). No real
// argument or reply comes near this many elements; it keeps one parsed input to about
// 90 MiB.
inline constexpr base::json::ParseOptions kPeerJSON{.MaxElements = 1 << 20};

}  // namespace mcpserve
