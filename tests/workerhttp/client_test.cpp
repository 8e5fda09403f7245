/*
 * Tests how workerhttp::Client construction validates its config and handles polling state on
 * disk. Bad URLs, tokens or paths are rejected before any state is written. The polling identity
 * is persisted and reused across restarts, and a stopped client refuses to start without one. An
 * over-permissive identity file or a malformed credential file makes construction fail, while a
 * stored credential is trimmed and sent with the bearer token. The journal is held by one client
 * at a time until Close.
 */
#include "workerhttp/client.h"

#include <sys/stat.h>

#include <filesystem>

#include <gtest/gtest.h>

#include "support/files.h"
#include "workerhttp/client_test_support.h"
#include "workerhttp/journal/journal_errors.h"

namespace {

using workerhttp::ClientConfig;
using workerhttp::testing_support::ClientFixture;

class ClientConstructionTest : public ClientFixture {};

// Each case edits a fresh default config and must make New fail with exactly the expected message.
TEST_F(ClientConstructionTest, ConfigurationChecks) {
  struct Case {
    const char* name;
    std::function<void(ClientConfig&)> change;
    const char* want;
  };
  const Case cases[] = {
      {"RelativeURL", [](ClientConfig& c) { c.BaseURL = "/worker"; },
       "backend URL must be an absolute HTTP(S) URL"},
      {"OtherScheme", [](ClientConfig& c) { c.BaseURL = "ftp://example.com"; },
       "backend URL must be an absolute HTTP(S) URL"},
      {"NoHost", [](ClientConfig& c) { c.BaseURL = "https://"; },
       "backend URL must be an absolute HTTP(S) URL"},
      {"BlankToken", [](ClientConfig& c) { c.Token = " \n"; }, "backend token is required"},
      {"SamePaths", [](ClientConfig& c) { c.CredentialPath = " " + c.IdentityPath; },
       "device identity and runtime credential paths must differ"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ClientConfig cfg = config();
    c.change(cfg);
    auto client = workerhttp::Client::New(cfg);
    ASSERT_FALSE(client);
    EXPECT_EQ(client.error().message(), c.want);
  }
  // statePath("") is the state directory itself, so failed validation must not create it.
  EXPECT_FALSE(std::filesystem::exists(statePath("")));
}

TEST_F(ClientConstructionTest, IdentityReusedAcrossRestarts) {
  std::string first;
  {
    auto client = newClient();
    ASSERT_TRUE(client);
    first = client->PollPublicKey();
    EXPECT_FALSE(client->Close());
    EXPECT_FALSE(client->Close());  // A second Close only waits.
  }
  auto again = newClient();
  ASSERT_TRUE(again);
  // An equal key shows the second client loaded the stored pair instead of generating a new one.
  EXPECT_EQ(again->PollPublicKey(), first);
}

TEST_F(ClientConstructionTest, WithoutIdentityPathEachClientHasItsOwnPair) {
  ClientConfig cfg = config();
  cfg.IdentityPath.clear();
  // The journal is cleared too, because two live clients on one journal fail with ErrJournalOwned.
  cfg.JournalPath.clear();
  auto one = newClient(cfg);
  auto two = newClient(cfg);
  ASSERT_TRUE(one && two);
  EXPECT_NE(one->PollPublicKey(), two->PollPublicKey());
  EXPECT_FALSE(std::filesystem::exists(statePath("poll-identity.json")));
}

TEST_F(ClientConstructionTest, StoppedClientNeedsAnIdentity) {
  // Fresh state has no identity file, and a stopped client may not create one.
  auto client = workerhttp::Client::newClient(config(), /*stopped=*/true);
  ASSERT_FALSE(client);
  EXPECT_EQ(client.error().message(), "stopped Worker polling identity is missing");
}

TEST_F(ClientConstructionTest, GroupReadableIdentityFailsAndIsKept) {
  { ASSERT_TRUE(newClient()); }
  const std::string path = statePath("poll-identity.json");
  std::string before = *testsupport::ReadFileText(path);
  ::chmod(path.c_str(), 0644);
  auto client = workerhttp::Client::New(config());
  ASSERT_FALSE(client);
  EXPECT_EQ(client.error().message(),
            "inspect worker polling identity: polling state must be an owner-private regular file");
  // The rejected file is left byte-for-byte intact, not repaired or replaced.
  EXPECT_EQ(*testsupport::ReadFileText(path), before);
}

TEST_F(ClientConstructionTest, UnreadableCredentialFails) {
  std::filesystem::create_directories(statePath(""));
  // Truncated JSON, so parsing the credential fails.
  testsupport::WriteFileText(statePath("poll-credential.json"), "{\"credential\":");
  auto client = workerhttp::Client::New(config());
  ASSERT_FALSE(client);
  EXPECT_TRUE(client.error().message().starts_with("read runtime polling credential: "))
      << client.error().message();
}

TEST_F(ClientConstructionTest, StoredCredentialIsLoaded) {
  std::filesystem::create_directories(statePath(""));
  // The spaces around the value are trimmed before it is sent, as the header check below shows.
  testsupport::WriteFileText(statePath("poll-credential.json"), "{\"credential\":\" c.r.d \"}");
  auto client = newClient();
  ASSERT_TRUE(client);
  auto call = workerhttp::BackendCall{.Method = "GET", .Path = "/me/files/f/content"};
  (void)client->request(base::Context::Background(), call);
  auto sent = server_->Log().Matching("GET", "/me/files/f/content");
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0].Header("X-Quorbel-Worker-Credential"), "c.r.d");
  EXPECT_EQ(sent[0].Header("Authorization"), "Bearer account-token");
}

TEST_F(ClientConstructionTest, JournalOwnedByOneClientAtATime) {
  auto first = newClient();
  ASSERT_TRUE(first);
  auto second = workerhttp::Client::New(config());
  ASSERT_FALSE(second);
  EXPECT_TRUE(base::Is(second.error(), workerhttp::ErrJournalOwned)) << second.error().message();
  // Close releases the journal, so the next client can take it.
  ASSERT_FALSE(first->Close());
  EXPECT_TRUE(newClient());
}

}  // namespace
