#include "base/system/hash.h"

#include <cstring>

#include <sodium.h>

#include "base/system/sodium.h"
#include "base/text/hex.h"

namespace base {
namespace {

static_assert(sizeof(crypto_hash_sha256_state) <= 104, "SHA256Hasher::state_ is too small");

const unsigned char* data(std::string_view bytes) {
  return reinterpret_cast<const unsigned char*>(bytes.data());
}

// Hashing needs no randomness, so a failure of libsodium's start (no random
// source) does not concern it; the call keeps libsodium's contract.
void initForHashing() { static_cast<void>(InitSodium()); }

}  // namespace

SHA256Digest SHA256(std::string_view bytes) {
  initForHashing();
  SHA256Digest digest{};
  crypto_hash_sha256(digest.data(), data(bytes), bytes.size());
  return digest;
}

std::string SHA256Hex(std::string_view bytes) { return HexEncode(DigestBytes(SHA256(bytes))); }

std::string DigestBytes(const SHA256Digest& digest) {
  return std::string(reinterpret_cast<const char*>(digest.data()), digest.size());
}

// The state lives in the hasher as plain bytes; it is copied in and out of a real
// crypto_hash_sha256_state around each call.
SHA256Hasher::SHA256Hasher() : state_{} {
  initForHashing();
  crypto_hash_sha256_state state;
  crypto_hash_sha256_init(&state);
  std::memcpy(state_.data(), &state, sizeof state);
}

SHA256Hasher& SHA256Hasher::Update(std::string_view bytes) {
  crypto_hash_sha256_state state;
  std::memcpy(&state, state_.data(), sizeof state);
  crypto_hash_sha256_update(&state, data(bytes), bytes.size());
  std::memcpy(state_.data(), &state, sizeof state);
  return *this;
}

SHA256Digest SHA256Hasher::Sum() const {
  // Finishing consumes the state, so finish a copy and keep ours for more input.
  crypto_hash_sha256_state state;
  std::memcpy(&state, state_.data(), sizeof state);
  SHA256Digest digest{};
  crypto_hash_sha256_final(&state, digest.data());
  return digest;
}

std::string SHA256Hasher::HexSum() const { return HexEncode(DigestBytes(Sum())); }

}  // namespace base
