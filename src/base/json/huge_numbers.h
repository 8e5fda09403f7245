// Numbers too large for a double (1e400, a long run of digits): JSON's grammar allows
// them, but the parser refuses them, as no value it builds can hold one.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace base::json::internal {

// Whether `token` is one JSON number, by the grammar, whose value lies beyond a double's
// range, as the parser reads it.
bool IsHugeNumber(std::string_view token);

// `text` with every huge number outside its strings replaced by "0" and blanks to the
// number's length, so that the parser can check the rest, at the same offsets; nullopt when
// the text holds none.
std::optional<std::string> ZeroHugeNumbers(std::string_view text);

}  // namespace base::json::internal
