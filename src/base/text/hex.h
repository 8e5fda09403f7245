// Hexadecimal texts of byte strings.
#pragma once

#include <string>
#include <string_view>

#include "base/result.h"

namespace base {

// Two lower-case hexadecimal digits per byte.
std::string HexEncode(std::string_view bytes);

// The bytes of a text of hexadecimal digit pairs (either case). An odd length gives
// "encoding/hex: odd length hex string"; any other character gives
// "encoding/hex: invalid byte: U+0067 'g'" (Go's texts).
Result<std::string> HexDecode(std::string_view text);

}  // namespace base
