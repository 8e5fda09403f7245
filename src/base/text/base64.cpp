#include "base/text/base64.h"

#include <sodium.h>

#include "base/system/sodium.h"

namespace base {
namespace {

int sodiumVariant(Base64Variant variant) {
  switch (variant) {
    case Base64Variant::Standard:
      return sodium_base64_VARIANT_ORIGINAL;
    case Base64Variant::RawStandard:
      return sodium_base64_VARIANT_ORIGINAL_NO_PADDING;
    case Base64Variant::URL:
      return sodium_base64_VARIANT_URLSAFE;
    case Base64Variant::RawURL:
      return sodium_base64_VARIANT_URLSAFE_NO_PADDING;
  }
  return sodium_base64_VARIANT_ORIGINAL;
}

// Encoding and decoding need no randomness, so a failure of libsodium's start does
// not concern them; the call keeps libsodium's contract.
void initForCoding() { static_cast<void>(InitSodium()); }

}  // namespace

std::string Base64Encode(std::string_view bytes, Base64Variant variant) {
  initForCoding();
  int sodium = sodiumVariant(variant);
  // The length includes the terminating zero that libsodium writes.
  std::string out(sodium_base64_encoded_len(bytes.size(), sodium), '\0');
  sodium_bin2base64(out.data(), out.size(), reinterpret_cast<const unsigned char*>(bytes.data()),
                    bytes.size(), sodium);
  out.resize(out.size() - 1);
  return out;
}

Result<std::string> Base64Decode(std::string_view text, Base64Variant variant) {
  initForCoding();
  std::string out(text.size() / 4 * 3 + 3, '\0');
  std::size_t length = 0;
  // No characters are ignored and the whole text must be consumed (a null end
  // pointer makes libsodium refuse trailing text).
  int status = sodium_base642bin(reinterpret_cast<unsigned char*>(out.data()), out.size(),
                                 text.data(), text.size(), /*ignore=*/nullptr, &length,
                                 /*b64_end=*/nullptr, sodiumVariant(variant));
  if (status != 0) return Fail(New("illegal base64 data"));
  out.resize(length);
  return out;
}

}  // namespace base
