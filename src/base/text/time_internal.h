// Shared by time.cpp and duration.cpp.
#pragma once

#include <string>
#include <string_view>

namespace base::internal {

// Go's time package quoting for failure texts: double quotes, a backslash before
// '"' and '\', and \x.. for every control or non-ASCII byte.
std::string QuoteTimeText(std::string_view text);

}  // namespace base::internal
