/*
 * Manages the worker's X25519 polling key pair: it generates the pair with libsodium, serialises
 * it as one JSON line, and decodes and checks a stored pair. It publishes a new pair through a
 * temporary file hard-linked into place, and opens sealed boxes with the pair.
 * loadOrCreateIdentity ties these steps together: it reads first and publishes only when no file
 * exists. It retries a bounded number of rounds when a concurrent publisher removes files
 * underneath it. Private key bytes, and the texts and buffers that held them, are wiped with
 * sodium_memzero on both success and failure paths.
 */
#include "workerhttp/identity/polling_identity.h"

#include <cerrno>
#include <memory>

#include <sodium.h>
#include <nlohmann/json.hpp>

#include "base/json/reader.h"
#include "base/sprintf.h"
#include "base/system/os_error.h"
#include "base/system/path.h"
#include "base/system/sodium.h"
#include "base/text/base64.h"
#include "fw/atomicio/atomicio.h"
#include "fw/atomicio/operations.h"
#include "workerhttp/identity/polling_state_files.h"
#include "workerhttp/journal/temporary_files.h"

namespace workerhttp {

const base::Error ErrPollingIdentityInvalid = base::Sentinel("worker polling identity is invalid");
const base::Error ErrPollingIdentityMismatch =
    base::Sentinel("worker polling identity key pair does not match");
const base::Error ErrStoppedIdentityMissing =
    base::Sentinel("stopped Worker polling identity is missing");
const base::Error ErrSealedBoxOpen = base::Sentinel("sealed box does not open");

namespace {

// Publishing and reading back normally settles in one round; a file that keeps
// vanishing between the two (someone deleting it) must not spin for ever.
constexpr int kPublishRounds = 3;

void zeroText(std::string& text) { sodium_memzero(text.data(), text.size()); }

// Decodes one key member; the decoded bytes and the text are zeroed by the caller
// or here on failure.
base::Error decodeKey(const base::json::ObjectReader& object, std::string_view name,
                      X25519Key& key) {
  // An absent member becomes ErrPollingIdentityInvalid. A failure reported by String itself is
  // passed on unchanged.
  auto text = TRY(object.String(name));
  if (!text) return ErrPollingIdentityInvalid;
  auto bytes = base::Base64Decode(*text, base::Base64Variant::Standard);
  zeroText(*text);
  // A key that decodes to 31 or 33 bytes is refused, so the copy below fills key exactly.
  if (!bytes || bytes->size() != key.size()) {
    if (bytes) zeroText(*bytes);
    return ErrPollingIdentityInvalid;
  }
  std::copy(bytes->begin(), bytes->end(), key.begin());
  zeroText(*bytes);
  return nullptr;
}

// Zeroes the key texts held in the decoded DOM.
void zeroKeyMembers(nlohmann::json& value) {
  // The DOM still holds base64 copies of both keys. This wipes them in place before value is
  // destroyed and ignores members that are not strings.
  if (!value.is_object()) return;
  for (const char* name : {"public_key", "private_key"}) {
    auto member = value.find(name);
    if (member != value.end() && member->is_string()) zeroText(member->get_ref<std::string&>());
  }
}

base::Result<pollingIdentity> decodeIdentity(const nlohmann::json& value) {
  base::json::ObjectReader object = TRY(base::json::ObjectReader::From(value));
  std::optional<std::int64_t> schema = TRY(object.Int("schema_version"));
  // A missing schema_version counts as 0 and is refused in the same way as 2.
  if (schema.value_or(0) != 1) return base::Fail(ErrPollingIdentityInvalid);
  X25519Key publicKey{};
  X25519Key privateKey{};
  TRY(decodeKey(object, "public_key", publicKey));
  // This error is held instead of returned at once, so the local privateKey is wiped on the
  // failing path too. The identity keeps its own copy, which its destructor wipes.
  base::Error err = decodeKey(object, "private_key", privateKey);
  pollingIdentity identity(publicKey, privateKey);
  sodium_memzero(privateKey.data(), privateKey.size());
  if (err) return base::Fail(err);
  // Rejects a file whose public key was edited or whose two halves come from different pairs.
  if (!identity.Matches()) return base::Fail(ErrPollingIdentityMismatch);
  return identity;
}

base::Error writeTemporary(atomicio::TempFile& temp, const pollingIdentity& identity) {
  // The mode is restricted before any key byte is written, so the private text only ever goes into
  // a file limited to 0600.
  TRY(temp.Chmod(0600));
  std::string text = identity.FileText();
  base::Error err = temp.Write(text);
  zeroText(text);
  // text is wiped before the write error is examined, so a failed write still leaves no copy of
  // the key in memory.
  TRY(err);
  // The file is flushed to disk before it can be linked under the published name.
  TRY(temp.Sync());
  return temp.Close();
}

bool notFound(const base::Error& err) { return base::IsErrno(err, ENOENT); }

}  // namespace

pollingIdentity::pollingIdentity(const X25519Key& publicKey, const X25519Key& privateKey)
    : publicKey_(publicKey), privateKey_(privateKey) {}

pollingIdentity::~pollingIdentity() { sodium_memzero(privateKey_.data(), privateKey_.size()); }

base::Result<pollingIdentity> pollingIdentity::Generate() {
  if (base::Error err = base::InitSodium())
    return base::Fail(base::Errorf("generate worker polling key: %w", err));
  pollingIdentity identity;
  // crypto_box_keypair fills both arrays of the default-constructed identity directly. A nonzero
  // result is reported without libsodium's detail.
  if (crypto_box_keypair(identity.publicKey_.data(), identity.privateKey_.data()) != 0)
    return base::Fail(base::New("generate worker polling key: key pair generation failed"));
  return identity;
}

bool pollingIdentity::Matches() const {
  X25519Key derived{};
  // Recomputes the public key from the private scalar, and the comparison runs in constant time
  // through sodium_memcmp.
  if (crypto_scalarmult_base(derived.data(), privateKey_.data()) != 0) return false;
  return sodium_memcmp(derived.data(), publicKey_.data(), derived.size()) == 0;
}

std::string pollingIdentity::PublicKeyBase64() const {
  return base::Base64Encode(
      std::string_view(reinterpret_cast<const char*>(publicKey_.data()), publicKey_.size()),
      base::Base64Variant::Standard);
}

std::string pollingIdentity::FileText() const {
  std::string privateText = base::Base64Encode(
      std::string_view(reinterpret_cast<const char*>(privateKey_.data()), privateKey_.size()),
      base::Base64Variant::Standard);
  std::string text;
  text.reserve(128);
  text += R"({"schema_version":1,"public_key":")";
  text += PublicKeyBase64();
  text += R"(","private_key":")";
  text += privateText;
  text += "\"}\n";
  // Only the standalone private base64 is wiped here. The copy inside text is the caller's to
  // wipe.
  zeroText(privateText);
  return text;
}

base::Result<std::string> openSealedBox(const pollingIdentity& identity,
                                        std::string_view ciphertext) {
  if (base::Error err = base::InitSodium()) return base::Fail(err);
  // This length is checked before the subtraction below, which would otherwise wrap around for
  // short input.
  if (ciphertext.size() < crypto_box_SEALBYTES) return base::Fail(ErrSealedBoxOpen);
  // The plaintext is the ciphertext minus crypto_box_SEALBYTES, which is 48 in libsodium. For
  // example, 80 sealed bytes open to 32.
  std::string opened(ciphertext.size() - crypto_box_SEALBYTES, '\0');
  if (crypto_box_seal_open(reinterpret_cast<unsigned char*>(opened.data()),
                           reinterpret_cast<const unsigned char*>(ciphertext.data()),
                           ciphertext.size(), identity.PublicKey().data(),
                           identity.PrivateKey().data()) != 0) {
    // The output buffer is wiped before it is dropped, whatever it holds.
    zeroText(opened);
    return base::Fail(ErrSealedBoxOpen);
  }
  return opened;
}

base::Result<pollingIdentity> readPollingIdentity(const std::string& path) {
  nlohmann::json value = TRY(readPrivateJSON(path));
  auto identity = decodeIdentity(value);
  // The DOM is wiped whether decoding succeeded or failed. The returned identity holds its own
  // copies of the keys.
  zeroKeyMembers(value);
  return identity;
}

base::Error publishPollingIdentity(const std::string& path, const pollingIdentity& identity) {
  const std::string dir = base::DirPath(path);
  privateFolderError folder = makePrivateFolder(dir);
  if (folder.Create) return folder.Create;
  if (folder.Secure) return base::Errorf("secure polling identity directory: %w", folder.Secure);
  std::unique_ptr<atomicio::TempFile> temp =
      TRY(atomicio::Ops().CreateTemp(dir, temporaryPrefix(path)));
  if (base::Error err = writeTemporary(*temp, identity)) {
    (void)temp->Close();  // The write failure is the one worth reporting.
    // A removal that fails because the file is already gone goes unreported. Any other removal
    // failure takes precedence over the write error.
    base::Error removeErr = atomicio::Ops().Remove(temp->Name());
    return removeErr && !notFound(removeErr) ? removeErr : err;
  }
  // The publish links instead of renaming, so a pair already at path is kept and this one is
  // dropped.
  atomicio::PublishResult published = atomicio::ExclusivePublish(temp->Name(), path);
  TRY(published.Err);
  // A publish killed before its link leaves a temporary file holding a private key.
  // Only now that a pair is in place: a temporary file removed here may belong to a
  // process starting at this moment, which then finds this pair on its next look.
  return removeTemporaryLeftovers(path);
}

base::Result<pollingIdentity> loadOrCreateIdentity(const std::string& path, bool stopped) {
  // An empty path means nothing is persisted, so each call without stopped yields a new pair that
  // does not survive a restart.
  if (path.empty()) {
    if (stopped) return base::Fail(ErrStoppedIdentityMissing);
    return pollingIdentity::Generate();
  }
  // Every round reads first, so a pair published by another process between rounds is picked up.
  // For example, round 1 finds no file and its publish fails with ENOENT after losing a race;
  // round 2 then reads the winner's pair.
  for (int round = 0; round < kPublishRounds; ++round) {
    auto existing = readPollingIdentity(path);
    if (existing) return existing;
    // Any failure other than ENOENT stops the loop and leaves the file untouched, including an
    // invalid or mismatched pair.
    if (!notFound(existing.error()))
      return base::Fail(base::Errorf("inspect worker polling identity: %w", existing.error()));
    if (stopped) return base::Fail(ErrStoppedIdentityMissing);
    pollingIdentity fresh = TRY(pollingIdentity::Generate());
    base::Error err = publishPollingIdentity(path, fresh);
    // A vanished temporary file means another process starting at the same moment
    // published its pair and cleaned up after it: look again.
    if (err && !notFound(err)) return base::Fail(err);
  }
  // After three rounds, each of which saw no file and had its publish vanish, this fails as if the
  // file were still missing.
  return base::Fail(
      base::Errorf("inspect worker polling identity: %w", base::PathError("lstat", path, ENOENT)));
}

base::Error MigratePollingIdentity(const std::string& target, const std::string& deployed) {
  auto current = readPollingIdentity(target);
  // A readable target is kept, and the deployed file is not read at all.
  if (current) return nullptr;
  // A target that exists but cannot be decoded is returned unchanged, so a damaged target is never
  // overwritten.
  if (!notFound(current.error())) return current.error();
  auto source = readPollingIdentity(deployed);
  if (!source) return base::Errorf("read deployed polling identity: %w", source.error());
  // The publish links without replacing, so if another process created target in the meantime, its
  // pair is kept.
  return publishPollingIdentity(target, *source);
}

}  // namespace workerhttp
