// Reading an object member's name token, shared by the member readers of base/json.
#pragma once

#include <string>
#include <string_view>

#include "base/result.h"

namespace base::json::internal {

// Whether the name token (quotes included) reads as its bytes between the quotes: no
// escape and nothing past ASCII, which the parser would decode or repair.
bool IsPlainName(std::string_view token);

// The name a token reads as; escapes and non-ASCII bytes go through the parser.
base::Result<std::string> DecodeMemberName(std::string_view token);

}  // namespace base::json::internal
