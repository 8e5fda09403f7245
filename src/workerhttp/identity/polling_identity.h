// The worker's polling identity: an X25519 key pair kept in an owner-private file,
// published by hard link so that processes starting at once agree on one pair, and
// used to open the envelopes the backend seals to it.
#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <string_view>

#include "base/result.h"

namespace workerhttp {

// "worker polling identity is invalid": schema other than 1, or a key that is not
// 32 bytes of standard padded base64.
extern const base::Error ErrPollingIdentityInvalid;
// "worker polling identity key pair does not match"
extern const base::Error ErrPollingIdentityMismatch;
// "stopped Worker polling identity is missing"
extern const base::Error ErrStoppedIdentityMissing;
// "sealed box does not open": the envelope was not sealed to this identity, or was
// altered. Callers replace it with the text of what they were opening.
extern const base::Error ErrSealedBoxOpen;

using X25519Key = std::array<std::uint8_t, 32>;

// One key pair. The private key is zeroed when the holder goes. Copyable, because
// the client hands copies to its threads; each copy zeroes its own bytes.
class pollingIdentity {
 public:
  pollingIdentity() = default;
  pollingIdentity(const X25519Key& publicKey, const X25519Key& privateKey);
  pollingIdentity(const pollingIdentity&) = default;
  pollingIdentity& operator=(const pollingIdentity&) = default;
  ~pollingIdentity();

  // A fresh pair from the system's secure random source ("generate worker polling
  // key: %w" when libsodium cannot start).
  static base::Result<pollingIdentity> Generate();

  const X25519Key& PublicKey() const { return publicKey_; }
  const X25519Key& PrivateKey() const { return privateKey_; }
  // True when the public key is the X25519 product of the private key and the base
  // point.
  bool Matches() const;
  // The public key as standard padded base64 (44 characters).
  std::string PublicKeyBase64() const;
  // The file's one line: {"schema_version":1,"public_key":...,"private_key":...}
  // and a line feed. The caller zeroes it after use.
  std::string FileText() const;

 private:
  X25519Key publicKey_{};
  X25519Key privateKey_{};
};

// Opens an anonymous sealed box (crypto_box_seal) addressed to identity. Fails with
// ErrSealedBoxOpen when it does not open. The caller owns the opened bytes and must
// zero them (sodium_memzero) once copied.
base::Result<std::string> openSealedBox(const pollingIdentity& identity,
                                        std::string_view ciphertext);

// Reads an identity file (readPrivateJSON's rules) and checks it: failures are
// readPrivateJSON's (ENOENT for a missing file), a decode failure,
// ErrPollingIdentityInvalid or ErrPollingIdentityMismatch.
base::Result<pollingIdentity> readPollingIdentity(const std::string& path);

// Publishes identity at path unless a file is already there (then it is left as it
// is, and that is no failure): creates the folder (mode 0700; "secure polling
// identity directory: %w" when its mode cannot be set), writes a temporary file
// beside path (temporaryPrefix) with mode 0600, flushes it, and hard-links it to
// path. The temporary file is removed in every case. Once a pair is at path, the
// temporary files of other publishes (killed ones, or ones that lost the race) are
// removed too (removeTemporaryLeftovers).
base::Error publishPollingIdentity(const std::string& path, const pollingIdentity& identity);

// The identity a client uses: with an empty path a fresh pair kept in memory only;
// otherwise the file's pair, creating and publishing one when there is no file
// (another process that published first wins). A file that exists but cannot be
// used fails with "inspect worker polling identity: %w" and is left as it is. With
// `stopped` set a missing identity fails with ErrStoppedIdentityMissing.
base::Result<pollingIdentity> loadOrCreateIdentity(const std::string& path, bool stopped);

// Copies the deployed identity to target when target has none yet. A valid target
// is kept; a target that exists but cannot be used fails unchanged and nothing is
// written; an unreadable deployed identity fails with "read deployed polling
// identity: %w".
base::Error MigratePollingIdentity(const std::string& target, const std::string& deployed);

}  // namespace workerhttp
