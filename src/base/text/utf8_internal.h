// Decoding one UTF-8 sequence, the one rule shared by Quote and the JSON writer and
// reader.
#pragma once

#include <cstddef>
#include <string_view>

namespace base::internal {

// The length (1 to 4) of the valid UTF-8 sequence starting at text[i], or 0 when the
// bytes there are not one: overlong forms, surrogates, code points above U+10FFFF and
// cut sequences are not (Go's utf8.DecodeRune rules). When rune is not null it gets
// the code point of a valid sequence.
std::size_t DecodeRune(std::string_view text, std::size_t i, char32_t* rune = nullptr);

}  // namespace base::internal
