// SHA-256 digests, the worker's one hash: machine ids, backend URL hashes, stable
// identities and content fingerprints.
#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <string_view>

namespace base {

using SHA256Digest = std::array<std::uint8_t, 32>;

// The digest of the bytes.
SHA256Digest SHA256(std::string_view bytes);

// The digest as 64 lower-case hexadecimal digits.
std::string SHA256Hex(std::string_view bytes);

// The digest's raw 32 bytes as a string.
std::string DigestBytes(const SHA256Digest& digest);

// A digest fed in pieces, for inputs that come in parts (length-prefixed fields,
// file contents). Not for use from two threads at once.
class SHA256Hasher {
 public:
  SHA256Hasher();
  SHA256Hasher& Update(std::string_view bytes);
  // The digest of everything fed so far; the hasher may be fed further.
  SHA256Digest Sum() const;
  std::string HexSum() const;

 private:
  // crypto_hash_sha256_state, kept as bytes so this header needs no sodium.h.
  std::array<std::uint8_t, 104> state_;
};

}  // namespace base
