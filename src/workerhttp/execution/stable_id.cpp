/*
 * Builds ids that repeat for the same parts by hashing them, and random ids from libsodium.
 */
#include "workerhttp/execution/stable_id.h"

#include <sodium.h>

#include <array>

#include "base/system/hash.h"
#include "base/system/sodium.h"
#include "base/text/hex.h"

namespace workerhttp {

std::string stableID(std::string_view prefix, std::initializer_list<std::string_view> parts) {
  base::SHA256Hasher hasher;
  // The zero byte after each part keeps ("ab", "") and ("a", "b") from hashing alike.
  for (std::string_view part : parts) hasher.Update(part).Update(std::string_view("\0", 1));
  return std::string(prefix) + hasher.HexSum();
}

base::Result<std::string> randomHex128() {
  // libsodium must be initialized before randombytes_buf is used.
  if (base::Error err = base::InitSodium()) return base::Fail(err);
  std::array<char, 16> bytes{};
  randombytes_buf(bytes.data(), bytes.size());
  return base::HexEncode(std::string_view(bytes.data(), bytes.size()));
}

}  // namespace workerhttp
