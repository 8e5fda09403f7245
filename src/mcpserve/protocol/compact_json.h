// Compacting already-valid JSON text for embedding in a one-line frame.
#pragma once

#include <string>
#include <string_view>

namespace mcpserve {

// `valid` without the white space between tokens, with <, > and & inside strings written as
// \u003c, \u003e and \u0026 and U+2028/U+2029 as escapes, as the frames' writer does. The
// text must already have been checked as JSON.
std::string CompactJSON(std::string_view valid);

}  // namespace mcpserve
