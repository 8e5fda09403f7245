/*
 * Tests for the worker's X25519 polling identity. loadOrCreateIdentity creates a key pair file
 * once and reuses it after that. It refuses, and leaves untouched, files that are not private or
 * do not hold a matching valid pair, and it fails when the worker is stopped and no file exists.
 * Concurrent creation is checked by re-running this test binary as sixteen children that wait on
 * one pipe, race to create the same file, and must all print the same public key. Other tests open
 * sealed boxes with libsodium and migrate a deployed identity into a missing target.
 */
#include "workerhttp/identity/polling_identity.h"

#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <sodium.h>

#include "base/processes/spawn.h"
#include "base/system/fd.h"
#include "base/system/os_error.h"
#include "base/text/base64.h"
#include "support/files.h"
#include "support/temp_dir.h"
#include "workerhttp/identity/polling_state_files.h"

namespace {

using testsupport::ReadFileText;
using testsupport::WriteFileText;

// Environment variable whose presence turns a process into a child; its value is the identity
// path.
constexpr const char* kChildVariable = "QUORBEL_TEST_POLLING_IDENTITY_CHILD";

// Re-executed copies of this test program: wait for the go byte on standard input,
// create (or load) the identity at the named path and print its public key.
[[maybe_unused]] const bool childRan = [] {
  // This runs during static initialization, before the test main. A re-run child therefore does
  // its work and exits without running any test, while in the parent the variable is absent and
  // nothing happens.
  const char* path = std::getenv(kChildVariable);
  if (path == nullptr) return false;
  char go = 0;
  // Blocks until the parent writes a go byte, so all children start together. End of input or a
  // read error exits with status 3.
  if (::read(0, &go, 1) != 1) std::_Exit(3);
  auto identity = workerhttp::loadOrCreateIdentity(path, /*stopped=*/false);
  // A failure prints its error in place of the key, for the parent's report.
  std::string line = (identity ? identity->PublicKeyBase64() : identity.error().message()) + "\n";
  if (::write(1, line.data(), line.size()) != static_cast<ssize_t>(line.size())) std::_Exit(4);
  // std::_Exit skips static destructors and atexit handlers. Status 0 means a key was printed; 2
  // means an error message was.
  std::_Exit(identity ? 0 : 2);
}();

// Builds identity file text with the keys inserted verbatim; schema lets a case write an
// unsupported version. CreatedOnceThenReused expects the written file to equal this text byte for
// byte, so key order and the trailing newline are part of the format.
std::string identityText(std::string_view publicKey, std::string_view privateKey, int schema = 1) {
  return "{\"schema_version\":" + std::to_string(schema) + ",\"public_key\":\"" +
         std::string(publicKey) + "\",\"private_key\":\"" + std::string(privateKey) + "\"}\n";
}

// Padded standard base64 of the raw key bytes, the form the file stores. A 32-byte key gives 44
// characters ending in one '='.
std::string keyText(const workerhttp::X25519Key& key) {
  return base::Base64Encode(std::string_view(reinterpret_cast<const char*>(key.data()), key.size()),
                            base::Base64Variant::Standard);
}

class PollingIdentityTest : public testing::Test {
 protected:
  // The state folder does not exist yet, so the first create must make it.
  std::string path() const { return (dir_.path() / "state" / "poll-identity-x.json").string(); }
  testsupport::TempDir dir_;
};

// An empty path gives a fresh pair on each call. With stopped set there is no file to fall back
// on, so the load fails.
TEST_F(PollingIdentityTest, WithoutPathEveryLoadIsFresh) {
  auto first = workerhttp::loadOrCreateIdentity("", false);
  auto second = workerhttp::loadOrCreateIdentity("", false);
  ASSERT_TRUE(first && second);
  EXPECT_TRUE(first->Matches());
  EXPECT_NE(first->PublicKeyBase64(), second->PublicKeyBase64());
  auto stopped = workerhttp::loadOrCreateIdentity("", true);
  ASSERT_FALSE(stopped);
  EXPECT_TRUE(base::Is(stopped.error(), workerhttp::ErrStoppedIdentityMissing));
}

TEST_F(PollingIdentityTest, CreatedOnceThenReused) {
  auto first = workerhttp::loadOrCreateIdentity(path(), false);
  ASSERT_TRUE(first) << first.error().message();
  // Creation leaves only the final file: no temporary files remain, the file is 0600 and its
  // folder 0700.
  EXPECT_EQ(testsupport::ModeOf(path()), 0600u);
  EXPECT_EQ(testsupport::ModeOf(dir_.path() / "state"), 0700u);
  EXPECT_EQ(testsupport::DirEntries(dir_.path() / "state"),
            std::vector<std::string>{"poll-identity-x.json"});
  std::string text = *ReadFileText(path());
  EXPECT_EQ(text, identityText(first->PublicKeyBase64(), keyText(first->PrivateKey())));
  // Once the file exists, stopped no longer matters: the load succeeds with the same key.
  auto second = workerhttp::loadOrCreateIdentity(path(), /*stopped=*/true);
  ASSERT_TRUE(second) << second.error().message();
  EXPECT_EQ(second->PublicKeyBase64(), first->PublicKeyBase64());
}

// Only a leftover named after this identity file is removed; the journal's temporary file stays,
// as DirEntries shows.
TEST_F(PollingIdentityTest, PublishingRemovesWhatKilledPublishesLeft) {
  std::filesystem::create_directories(dir_.path() / "state");
  // A publish killed before its link leaves a temporary file with a private key.
  testsupport::WriteFileText(dir_.path() / "state" / ".poll-identity-x.json.tmp-42", "{\"private");
  testsupport::WriteFileText(dir_.path() / "state" / ".journal-x.json.tmp-7", "{");
  auto identity = workerhttp::loadOrCreateIdentity(path(), false);
  ASSERT_TRUE(identity) << identity.error().message();
  EXPECT_EQ(testsupport::DirEntries(dir_.path() / "state"),
            (std::vector<std::string>{".journal-x.json.tmp-7", "poll-identity-x.json"}));
}

// Stopped with no file fails with this exact message and does not create the file.
TEST_F(PollingIdentityTest, StoppedWithoutFileFails) {
  auto identity = workerhttp::loadOrCreateIdentity(path(), /*stopped=*/true);
  ASSERT_FALSE(identity);
  EXPECT_EQ(identity.error().message(), "stopped Worker polling identity is missing");
  EXPECT_FALSE(std::filesystem::exists(path()));
}

struct UnusableCase {
  const char* name;
  std::string text;
  mode_t mode;
  // The part of the message that follows the common inspect prefix.
  const char* want;
};

std::vector<UnusableCase> unusableCases() {
  // Two independent pairs: other supplies a public key that does not belong to priv.
  auto pair = workerhttp::pollingIdentity::Generate();
  auto other = workerhttp::pollingIdentity::Generate();
  const std::string pub = keyText(pair->PublicKey());
  const std::string priv = keyText(pair->PrivateKey());
  const std::string prefix = "inspect worker polling identity: ";
  // ShortKey is only four characters. UnpaddedKey drops the trailing '=' of the 44-character key,
  // leaving 43. Both count as invalid, as do schema 2 and a missing private key.
  return {
      {"GroupReadable", identityText(pub, priv), 0644,
       "polling state must be an owner-private regular file"},
      {"MismatchedPair", identityText(keyText(other->PublicKey()), priv), 0600,
       "worker polling identity key pair does not match"},
      {"SchemaTwo", identityText(pub, priv, 2), 0600, "worker polling identity is invalid"},
      {"ShortKey", identityText(pub, "AAAA"), 0600, "worker polling identity is invalid"},
      {"UnpaddedKey", identityText(pub, priv.substr(0, 43)), 0600,
       "worker polling identity is invalid"},
      {"MissingPrivateKey", "{\"schema_version\":1,\"public_key\":\"" + pub + "\"}", 0600,
       "worker polling identity is invalid"},
  };
}

// Each row rewrites the file and sets its mode. Text and mode must be unchanged afterwards, so an
// unusable identity is neither replaced nor repaired.
TEST_F(PollingIdentityTest, UnusableFileFailsAndIsKept) {
  for (const UnusableCase& c : unusableCases()) {
    SCOPED_TRACE(c.name);
    std::filesystem::create_directories(dir_.path() / "state");
    WriteFileText(path(), c.text);
    ::chmod(path().c_str(), c.mode);
    auto identity = workerhttp::loadOrCreateIdentity(path(), false);
    ASSERT_FALSE(identity);
    EXPECT_EQ(identity.error().message(),
              std::string("inspect worker polling identity: ") + c.want);
    EXPECT_EQ(*ReadFileText(path()), c.text);
    EXPECT_EQ(testsupport::ModeOf(path()), c.mode);
  }
}

// A link to a valid identity elsewhere is refused as not private.
TEST_F(PollingIdentityTest, SymbolicLinkRefused) {
  std::string real = (dir_.path() / "real.json").string();
  auto pair = workerhttp::pollingIdentity::Generate();
  WriteFileText(real, identityText(keyText(pair->PublicKey()), keyText(pair->PrivateKey())));
  std::filesystem::create_directories(dir_.path() / "state");
  std::filesystem::create_symlink(real, path());
  auto identity = workerhttp::loadOrCreateIdentity(path(), false);
  ASSERT_FALSE(identity);
  EXPECT_TRUE(base::Is(identity.error(), workerhttp::ErrPollingStateNotPrivate));
}

// The children share the read end of go as standard input, and each gets its own stdout pipe.
// /proc/self/exe re-runs this same binary, which ties the test to Linux.
TEST_F(PollingIdentityTest, ProcessesStartingTogetherShareOnePair) {
  constexpr int kChildren = 16;
  base::Result<base::Pipe> go = base::MakePipe();
  ASSERT_TRUE(go);
  std::vector<std::string> env;
  for (char** entry = environ; *entry != nullptr; ++entry) env.emplace_back(*entry);
  // The parent's environment is copied in full, with the child variable added to point at the
  // shared path.
  env.push_back(std::string(kChildVariable) + "=" + path());
  std::vector<std::pair<pid_t, base::UniqueFd>> children;
  for (int i = 0; i < kChildren; ++i) {
    base::Result<base::Pipe> out = base::MakePipe();
    ASSERT_TRUE(out);
    base::SpawnRequest request;
    request.Argv = {"/proc/self/exe"};
    request.Env = env;
    request.Stdin = go->Read.Get();
    request.Stdout = out->Write.Get();
    auto pid = base::Spawn(request);
    ASSERT_TRUE(pid) << pid.error().message();
    children.emplace_back(*pid, std::move(out->Read));
  }
  // The parent drops its own read end, so only the children hold it.
  go->Read.Reset();
  // One byte each, all at once: the children race to publish.
  std::string bytes(kChildren, 'g');
  // Sixteen bytes go in one small pipe write, so every child's go byte is available at once.
  ASSERT_EQ(::write(go->Write.Get(), bytes.data(), bytes.size()), kChildren);
  std::vector<std::string> keys;
  for (auto& [pid, out] : children) {
    std::string text;
    char buffer[256];
    ssize_t n;
    while ((n = ::read(out.Get(), buffer, sizeof buffer)) > 0) text.append(buffer, n);
    int status = 0;
    ASSERT_EQ(::waitpid(pid, &status, 0), pid);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
    keys.push_back(text);
  }
  auto onDisk = workerhttp::readPollingIdentity(path());
  ASSERT_TRUE(onDisk) << onDisk.error().message();
  // Every child printed the key that ended up on disk, so no child kept a pair of its own, and no
  // temporary files remain.
  for (const std::string& key : keys) EXPECT_EQ(key, onDisk->PublicKeyBase64() + "\n");
  EXPECT_EQ(testsupport::DirEntries(dir_.path() / "state"),
            std::vector<std::string>{"poll-identity-x.json"});
}

TEST_F(PollingIdentityTest, SealedBoxOpensOnlyForItsKey) {
  auto mine = workerhttp::pollingIdentity::Generate();
  auto other = workerhttp::pollingIdentity::Generate();
  const std::string text = "credential-text";
  // crypto_box_seal adds crypto_box_SEALBYTES (an ephemeral public key plus a MAC), so the sealed
  // text is that much longer than the plain text.
  std::string sealed(text.size() + crypto_box_SEALBYTES, '\0');
  crypto_box_seal(reinterpret_cast<unsigned char*>(sealed.data()),
                  reinterpret_cast<const unsigned char*>(text.data()), text.size(),
                  mine->PublicKey().data());
  auto opened = workerhttp::openSealedBox(*mine, sealed);
  ASSERT_TRUE(opened);
  EXPECT_EQ(*opened, text);
  auto refused = workerhttp::openSealedBox(*other, sealed);
  ASSERT_FALSE(refused);
  EXPECT_TRUE(base::Is(refused.error(), workerhttp::ErrSealedBoxOpen));
  // Input shorter than the seal overhead cannot open either.
  EXPECT_FALSE(workerhttp::openSealedBox(*mine, "short"));
}

class MigratePollingIdentityTest : public PollingIdentityTest {
 protected:
  std::string deployed() const { return (dir_.path() / "deployed.json").string(); }
  // Writes a fresh pair outside the state folder in the text FileText gives, and returns it for
  // comparison.
  workerhttp::pollingIdentity writeDeployed() {
    auto pair = workerhttp::pollingIdentity::Generate();
    WriteFileText(deployed(), pair->FileText());
    return *pair;
  }
};

// The target and its state folder are both missing. Migration copies the deployed pair in as a
// 0600 file.
TEST_F(MigratePollingIdentityTest, MissingTargetGetsDeployedPair) {
  workerhttp::pollingIdentity pair = writeDeployed();
  ASSERT_FALSE(workerhttp::MigratePollingIdentity(path(), deployed()));
  auto target = workerhttp::readPollingIdentity(path());
  ASSERT_TRUE(target);
  EXPECT_EQ(target->PublicKeyBase64(), pair.PublicKeyBase64());
  EXPECT_EQ(testsupport::ModeOf(path()), 0600u);
}

// A valid existing target is kept over the deployed pair.
TEST_F(MigratePollingIdentityTest, ValidTargetKept) {
  writeDeployed();
  auto existing = workerhttp::loadOrCreateIdentity(path(), false);
  ASSERT_TRUE(existing);
  ASSERT_FALSE(workerhttp::MigratePollingIdentity(path(), deployed()));
  EXPECT_EQ(workerhttp::readPollingIdentity(path())->PublicKeyBase64(),
            existing->PublicKeyBase64());
}

// A target holding only a schema version is invalid. Migration reports it and leaves the file as
// it was.
TEST_F(MigratePollingIdentityTest, InvalidTargetFailsAndWritesNothing) {
  writeDeployed();
  std::filesystem::create_directories(dir_.path() / "state");
  WriteFileText(path(), "{\"schema_version\":1}");
  base::Error err = workerhttp::MigratePollingIdentity(path(), deployed());
  ASSERT_TRUE(err);
  EXPECT_EQ(err.message(), "worker polling identity is invalid");
  EXPECT_EQ(*ReadFileText(path()), "{\"schema_version\":1}");
}

// The message wraps the lstat failure while IsErrno still finds ENOENT inside it, and no target is
// created.
TEST_F(MigratePollingIdentityTest, MissingDeployedFails) {
  base::Error err = workerhttp::MigratePollingIdentity(path(), deployed());
  ASSERT_TRUE(err);
  EXPECT_TRUE(err.message().starts_with("read deployed polling identity: lstat "));
  EXPECT_TRUE(base::IsErrno(err, ENOENT));
  EXPECT_FALSE(std::filesystem::exists(path()));
}

}  // namespace
