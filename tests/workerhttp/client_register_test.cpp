// Register against the fake backend: the credential proof, its refusals, the local
// checks before a request, and the credential's life afterwards.
#include <filesystem>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "base/concurrency/chan.h"
#include "support/fake_backend/registration_state.h"
#include "support/files.h"
#include "workerhttp/client_test_support.h"
#include "workerhttp/identity/jwt.h"
#include "workerhttp/identity/polling_credential.h"
#include "workerhttp/request/errors.h"

namespace {

using workerhttp::testing_support::ClientFixture;

// Fixture whose helpers read the stored polling credential file under the state directory.
class RegisterTest : public ClientFixture {
 protected:
  // On a read failure it records a test failure and returns "<unreadable>", so any later
  // comparison fails visibly.
  std::string storedCredential() {
    auto credential = workerhttp::readPollingCredential(statePath("poll-credential.json"));
    EXPECT_TRUE(credential) << credential.error().message();
    return credential ? *credential : "<unreadable>";
  }
  bool credentialFileExists() const {
    return std::filesystem::exists(statePath("poll-credential.json"));
  }
  base::Context ctx_ = base::Context::Background();
};

// The first request has no credential header. The client decrypts the sealed envelope in the reply
// and resends the same body with the proven credential. It then stores that credential with mode
// 0600.
TEST_F(RegisterTest, ProvesTheSealedCredentialAndStoresIt) {
  auto client = newClient();
  auto id = client->Register(ctx_, registration());
  ASSERT_TRUE(id) << id.error().message();
  EXPECT_EQ(*id, "worker-1");
  EXPECT_EQ(client->RegisteredWorkerID(), "worker-1");
  EXPECT_EQ(client->RegisteredRuntimeID(), "rt-1");

  auto sent = registrations();
  ASSERT_EQ(sent.size(), 2u);
  EXPECT_FALSE(sent[0].HasHeader("X-Quorbel-Worker-Credential"));
  const std::string proven = backend().ProvenCredential("worker-1");
  ASSERT_FALSE(proven.empty());
  EXPECT_EQ(sent[1].Header("X-Quorbel-Worker-Credential"), proven);
  EXPECT_EQ(sent[0].Body, sent[1].Body);
  // The body carries the client's poll public key, the key the backend seals the credential to.
  EXPECT_EQ(nlohmann::json::parse(sent[0].Body)["poll_public_key"], client->PollPublicKey());
  EXPECT_EQ(storedCredential(), proven);
  // The stored credential itself encodes the worker id "worker-1".
  EXPECT_EQ(workerhttp::workerIDFromCredential(proven), "worker-1");
  EXPECT_EQ(testsupport::ModeOf(statePath("poll-credential.json")), 0600u);
  EXPECT_FALSE(client->AccountAuthLocked());
}

// Once the credential is proven, a second Register from the same client sends one request, three
// in all. A restarted client reads the stored file and also needs one request, four in all.
TEST_F(RegisterTest, KnownCredentialNeedsOneRequestAndSurvivesRestart) {
  {
    auto client = newClient();
    ASSERT_TRUE(client->Register(ctx_, registration()));
    ASSERT_TRUE(client->Register(ctx_, registration()));
    EXPECT_EQ(registrations().size(), 3u);
  }
  const std::string proven = backend().ProvenCredential("worker-1");
  auto restarted = newClient();
  auto id = restarted->Register(ctx_, registration("worker-1"));
  ASSERT_TRUE(id) << id.error().message();
  auto sent = registrations();
  ASSERT_EQ(sent.size(), 4u);
  EXPECT_EQ(sent[3].Header("X-Quorbel-Worker-Credential"), proven);
  EXPECT_EQ(storedCredential(), proven);
}

// One refused-proof row: the backend's proof mode, the worker id to register, the expected error
// and the expected number of register requests.
struct RefusedProofCase {
  const char* name;
  fakebackend::ProofMode mode;
  std::string workerID;
  const char* want;
  std::size_t wantRequests;
};

// Every refusal leaves no credential file and no registered worker id. The WrongKey row fails
// while decrypting after one request; the others fail on the proof request, the second one.
TEST_F(RegisterTest, RefusedProofWritesNothing) {
  const RefusedProofCase cases[] = {
      {"StillRequired", fakebackend::ProofMode::StillRequired, "",
       "worker registration did not accept credential proof", 2},
      {"OtherWorkerThanFirstReply", fakebackend::ProofMode::OtherWorker, "",
       "worker registration did not accept credential proof", 2},
      {"OtherWorkerThanNamed", fakebackend::ProofMode::OtherWorker, "w-7",
       "worker registration did not accept credential proof", 2},
      {"SealedToAnotherKey", fakebackend::ProofMode::WrongKey, "",
       "decrypt polling credential envelope", 1},
  };
  for (const RefusedProofCase& c : cases) {
    SCOPED_TRACE(c.name);
    server_->Log().Clear();
    backend().SetProofMode(c.mode);
    auto client = newClient();
    auto id = client->Register(ctx_, registration(c.workerID));
    ASSERT_FALSE(id);
    EXPECT_EQ(id.error().message(), c.want);
    EXPECT_EQ(registrations().size(), c.wantRequests);
    EXPECT_FALSE(credentialFileExists());
    EXPECT_EQ(client->RegisteredWorkerID(), "");
    // The old (absent) credential stays in force.
    (void)client->request(ctx_, {.Method = "GET", .Path = "/me/files/x/content"});
    auto probe = server_->Log().Matching("GET", "/me/files/x/content");
    ASSERT_FALSE(probe.empty());
    EXPECT_FALSE(probe.back().HasHeader("X-Quorbel-Worker-Credential"));
  }
}

TEST_F(RegisterTest, EnvelopeThatIsNotBase64) {
  // "%%%" is not valid base64, so decoding fails before any proof request is sent.
  replyOnceToRegister(R"({"id":"w-1","poll_credential_envelope":"%%%"})");
  auto client = newClient();
  auto id = client->Register(ctx_, registration());
  ASSERT_FALSE(id);
  EXPECT_TRUE(id.error().message().starts_with("decode polling credential envelope: "))
      << id.error().message();
}

// A reply with poll_credential_required but no envelope still succeeds: the id " w-1 " is trimmed,
// only one request is sent, and nothing is stored.
TEST_F(RegisterTest, ReplyWithoutEnvelopeLeavesCredentialAlone) {
  replyOnceToRegister(R"({"id":" w-1 ","poll_credential_required":true})");
  auto client = newClient();
  auto id = client->Register(ctx_, registration());
  ASSERT_TRUE(id) << id.error().message();
  EXPECT_EQ(*id, "w-1");
  EXPECT_EQ(registrations().size(), 1u);
  EXPECT_FALSE(credentialFileExists());
}

TEST_F(RegisterTest, ReplyWithoutIDFails) {
  // An id that is blank after trimming counts as missing.
  replyOnceToRegister(R"({"id":" "})");
  auto client = newClient();
  auto id = client->Register(ctx_, registration());
  ASSERT_FALSE(id);
  EXPECT_EQ(id.error().message(), "worker register response is missing id");
  EXPECT_EQ(client->RegisteredWorkerID(), "");
}

// A stored credential for w-2 is neither sent when registering w-1 nor kept. StillRequired makes
// the proof fail, so the emptied file can only come from that discard.
TEST_F(RegisterTest, AnotherWorkersCredentialIsDiscardedFirst) {
  std::filesystem::create_directories(statePath(""));
  const std::string foreign =
      fakebackend::UnsignedToken({{"token_type", "worker_poll"}, {"wid", "w-2"}});
  ASSERT_FALSE(workerhttp::writePollingCredential(statePath("poll-credential.json"), foreign));
  backend().SetProofMode(fakebackend::ProofMode::StillRequired);
  auto client = newClient();
  ASSERT_FALSE(client->Register(ctx_, registration("w-1")));
  auto sent = registrations();
  ASSERT_FALSE(sent.empty());
  EXPECT_FALSE(sent[0].HasHeader("X-Quorbel-Worker-Credential"));
  EXPECT_EQ(storedCredential(), "");
}

// A stored credential for the same worker is sent with the new client's request and remains stored
// unchanged.
TEST_F(RegisterTest, OwnCredentialIsKept) {
  { ASSERT_TRUE(newClient()->Register(ctx_, registration("w-1"))); }
  const std::string proven = storedCredential();
  auto client = newClient();
  ASSERT_TRUE(client->Register(ctx_, registration("w-1")));
  EXPECT_EQ(registrations().back().Header("X-Quorbel-Worker-Credential"), proven);
  EXPECT_EQ(storedCredential(), proven);
}

// An account token whose exp is one second in the past fails locally with a 401
// worker_authentication_failed. No request is sent, the lock is set at generation 0, and one lock
// event is recorded.
TEST_F(RegisterTest, ExpiredAccountTokenLocksWithoutRequest) {
  auto cfg = config();
  auto expiry = std::chrono::duration_cast<std::chrono::seconds>(
      (clock_.Now() - std::chrono::seconds(1)).time_since_epoch());
  cfg.Token = fakebackend::UnsignedToken({{"exp", expiry.count()}});
  auto client = newClient(cfg);
  auto id = client->Register(ctx_, registration("w-1"));
  ASSERT_FALSE(id);
  const auto* fields = base::As<workerhttp::backendResponseError>(id.error());
  ASSERT_NE(fields, nullptr) << id.error().message();
  EXPECT_EQ(fields->Status, 401);
  EXPECT_EQ(fields->Code, "worker_authentication_failed");
  EXPECT_EQ(registrations().size(), 0u);
  EXPECT_TRUE(client->AccountAuthLocked());
  EXPECT_EQ(client->AccountAuthState(), (workercore::AccountAuthStatus{true, 0}));
  EXPECT_EQ(client->AccountAuthLockEvents()->Len(), 1u);
  // Still locked: the next attempt also stays local.
  ASSERT_FALSE(client->Register(ctx_, registration("w-1")));
  EXPECT_EQ(registrations().size(), 0u);
  EXPECT_EQ(client->AccountAuthLockEvents()->Len(), 1u);
}

// The token is valid for an hour. Two hours later the same client's Register fails authentication
// and locks.
TEST_F(RegisterTest, TokenExpiringLaterRegisters) {
  auto cfg = config();
  auto expiry = std::chrono::duration_cast<std::chrono::seconds>(
      (clock_.Now() + std::chrono::hours(1)).time_since_epoch());
  cfg.Token = fakebackend::UnsignedToken({{"exp", expiry.count()}});
  auto client = newClient(cfg);
  ASSERT_TRUE(client->Register(ctx_, registration()));
  clock_.Advance(std::chrono::hours(2));
  auto id = client->Register(ctx_, registration());
  ASSERT_FALSE(id);
  EXPECT_TRUE(workerhttp::IsAuthenticationFailure(id.error()));
  EXPECT_TRUE(client->AccountAuthLocked());
}

// A 401 returned by the backend also locks, at lock generation 0.
TEST_F(RegisterTest, BackendUnauthorizedLocks) {
  server_->AddFault({"POST", "/worker/register"},
                    fakebackend::StatusFault(401, "unauthorized", "token expired"));
  auto client = newClient();
  auto id = client->Register(ctx_, registration());
  ASSERT_FALSE(id);
  EXPECT_TRUE(workerhttp::IsAuthenticationFailure(id.error()));
  EXPECT_TRUE(client->AccountAuthLocked());
  EXPECT_EQ(client->AccountAuthLockGeneration(), 0u);
}

// A 403 worker_credential_rejected on a worker call locks the client and records one lock event.
TEST_F(RegisterTest, CredentialRejectionStopsWorkerCallsButNotRegistration) {
  auto client = newClient();
  ASSERT_TRUE(client->Register(ctx_, registration()));
  server_->AddFault({"GET", "/worker/poll"},
                    fakebackend::StatusFault(403, "worker_credential_rejected", "revoked"));
  base::Error rejected = client->request(ctx_, {.Method = "GET", .Path = "/worker/poll"});
  ASSERT_TRUE(rejected);
  EXPECT_TRUE(client->AccountAuthLocked());
  EXPECT_EQ(client->AccountAuthLockEvents()->Len(), 1u);

  server_->Log().Clear();
  // Later calls to these worker paths fail locally with the rejection message, while the /me/ file
  // request below still reaches the server.
  const std::pair<const char*, const char*> local[] = {{"GET", "/worker/poll"},
                                                       {"POST", "/worker/sessions/s/events"}};
  for (const auto& [method, path] : local) {
    SCOPED_TRACE(path);
    base::Error err = client->request(ctx_, {.Method = method, .Path = path});
    ASSERT_TRUE(err);
    EXPECT_EQ(err.message(), rejected.message());
  }
  EXPECT_EQ(server_->Log().Size(), 0u);
  (void)client->request(ctx_, {.Method = "GET", .Path = "/me/files/f/content"});
  EXPECT_EQ(server_->Log().Size(), 1u);

  // A registration still goes out, but proving the same credential again lifts
  // nothing.
  ASSERT_TRUE(client->Register(ctx_, registration()));
  EXPECT_EQ(registrations().size(), 1u);
  EXPECT_TRUE(client->AccountAuthLocked());
  // A registration that adopts another credential lifts the lock and moves the
  // generation on; worker calls go out again.
  ASSERT_TRUE(client->Register(ctx_, registration("worker-9")));
  EXPECT_EQ(client->AccountAuthState(), (workercore::AccountAuthStatus{false, 1}));
  EXPECT_EQ(client->AccountAuthLockGeneration(), 0u);
  (void)client->request(ctx_, {.Method = "GET", .Path = "/worker/poll"});
  EXPECT_EQ(server_->Log().Matching("GET", "/worker/poll").size(), 1u);
}

// The renewal thread wakes on the same step and fences first or second; either way
// the credential is fenced once and its cancelled attempt sends nothing.
TEST_F(RegisterTest, ExpiredCredentialIsFencedWhenAsked) {
  // The backend issues credentials that live two hours. Advancing one second past that marks the
  // client locked at generation 0.
  backend().SetCredentialLifetime(std::chrono::hours(2));
  auto client = newClient();
  ASSERT_TRUE(client->Register(ctx_, registration()));
  EXPECT_FALSE(client->AccountAuthLocked());
  clock_.Advance(std::chrono::hours(2) + std::chrono::seconds(1));
  EXPECT_EQ(client->AccountAuthState(), (workercore::AccountAuthStatus{true, 0}));
  // The poll fails locally with worker_credential_expired, and the log shows no poll request.
  base::Error err = client->request(ctx_, {.Method = "GET", .Path = "/worker/poll"});
  const auto* fields = base::As<workerhttp::backendResponseError>(err);
  ASSERT_NE(fields, nullptr);
  EXPECT_EQ(fields->Code, "worker_credential_expired");
  EXPECT_EQ(server_->Log().Matching("GET", "/worker/poll").size(), 0u);
  ASSERT_FALSE(client->Close());
  // Only the original registration and its proof were sent.
  EXPECT_EQ(registrations().size(), 2u);
}

// Closing an already closed client again returns no error.
TEST_F(RegisterTest, CloseTwice) {
  auto client = newClient();
  ASSERT_TRUE(client->Register(ctx_, registration()));
  EXPECT_FALSE(client->Close());
  EXPECT_FALSE(client->Close());
}

}  // namespace
