// The parser's grammar check over the whole of a buffer.
#pragma once

#include <string_view>

namespace base::json::internal {

// Whether nlohmann's strict grammar accepts all of `text`. nlohmann's lexer reads a
// NUL byte as the end of the input, so a valid value followed by a NUL and anything
// at all would pass as that value alone; a raw NUL is never valid JSON (inside a
// string it must be escaped), so text holding one is refused here. False also when
// the parser runs out of memory.
bool Accept(std::string_view text);

// Whether `text` holds a NUL byte, which the parser would take for the end of input.
bool HasNul(std::string_view text);

}  // namespace base::json::internal
