// Base64 texts in the variants the worker meets: padded standard for upload
// metadata and sealed credentials, URL-safe for cursors and tokens.
#pragma once

#include <string>
#include <string_view>

#include "base/result.h"

namespace base {

enum class Base64Variant {
  Standard,     // RFC 4648 section 4 alphabet, "=" padding (Go's StdEncoding).
  RawStandard,  // Same alphabet, no padding (RawStdEncoding).
  URL,          // RFC 4648 section 5 alphabet ("-", "_"), "=" padding (URLEncoding).
  RawURL,       // URL-safe alphabet, no padding (RawURLEncoding).
};

std::string Base64Encode(std::string_view bytes, Base64Variant variant);

// The decoded bytes, or "illegal base64 data" when the text holds a character
// outside the variant's alphabet (line breaks included), wrong or missing padding,
// padding in an unpadded variant, an impossible length, or non-zero unused bits in
// its last character.
Result<std::string> Base64Decode(std::string_view text, Base64Variant variant);

}  // namespace base
