/*
 * Exercises accountAuthState, which holds an account token and a worker credential. Locking,
 * whether direct, on an expired token or on rejection of the current credential, cancels the
 * background context and posts one signal on LockEvents; later locks post none. Credential tests
 * cover rejecting only the current credential, lifting a lock by adopting a different credential,
 * fencing an expired credential locally as a 403 backend error, and discarding a credential naming
 * another worker. Closing cancels without posting a signal, and a threaded run checks that racing
 * locks still post a single signal.
 */
#include "workerhttp/identity/account_auth.h"

#include <chrono>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "base/concurrency/chan.h"
#include "support/fake_backend/registration_state.h"
#include "workerhttp/request/errors.h"

namespace {

using std::chrono::seconds;

// A fixed instant, 1800000000 seconds after the epoch, so the expiry cases do not depend on the
// clock.
const base::Time kNow = base::Time(seconds(1'800'000'000));

// Unsigned token whose exp claim is `at` in whole seconds, added to any claims passed in.
std::string expiringAt(base::Time at, nlohmann::json claims = nlohmann::json::object()) {
  claims["exp"] = std::chrono::duration_cast<seconds>(at.time_since_epoch()).count();
  return fakebackend::UnsignedToken(claims);
}

// Poll credential naming the worker in its wid claim, which the discard test compares against a
// worker ID.
std::string credentialFor(const std::string& workerID) {
  return fakebackend::UnsignedToken({{"token_type", "worker_poll"}, {"wid", workerID}});
}

// Lock signals posted and not yet taken; every test here expects at most one.
std::size_t pendingSignals(workerhttp::accountAuthState& state) {
  return state.LockEvents()->Len();
}

TEST(AccountAuthLockTest, FirstLockCancelsAndSignalsOnce) {
  workerhttp::accountAuthState state("token", "");
  EXPECT_FALSE(state.State().Locked);
  EXPECT_TRUE(state.LockLocally());
  EXPECT_TRUE(state.Background().Done().Fired());
  // Locking again with the same token still returns true but posts no second signal, and the lock
  // generation stays 0.
  EXPECT_TRUE(state.LockLocally("token"));
  EXPECT_EQ(pendingSignals(state), 1u);
  EXPECT_EQ(state.State(), (workercore::AccountAuthStatus{true, 0}));
  EXPECT_EQ(state.LockGeneration(), 0u);
  // True here because the account token was locked; a credential rejection locks while leaving
  // this false.
  EXPECT_TRUE(state.AccountBearerLocked());
}

TEST(AccountAuthLockTest, ReplacedTokenLocksNothing) {
  workerhttp::accountAuthState state("current", "");
  // A token that is no longer the current one cannot lock: false, no cancel, no signal.
  EXPECT_FALSE(state.LockLocally("older"));
  EXPECT_FALSE(state.State().Locked);
  EXPECT_FALSE(state.Background().Done().Fired());
  EXPECT_EQ(pendingSignals(state), 0u);
}

TEST(AccountAuthLockTest, ExpiredTokenLocks) {
  struct Case {
    const char* name;
    std::string token;
    bool wantLocked;
  };
  // Expiry at exactly now counts as expired; a token without exp, or one that cannot be read,
  // never locks.
  const Case cases[] = {
      {"Expired", expiringAt(kNow - seconds(1)), true},
      {"ExpiresNow", expiringAt(kNow), true},
      {"StillValid", expiringAt(kNow + seconds(1)), false},
      {"NoExpiry", fakebackend::UnsignedToken({{"sub", "u"}}), false},
      {"NotAToken", "opaque", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    workerhttp::accountAuthState state(c.token, "");
    EXPECT_EQ(state.LockIfTokenExpired(kNow), c.wantLocked);
    EXPECT_EQ(state.State().Locked, c.wantLocked);
    EXPECT_EQ(pendingSignals(state), c.wantLocked ? 1u : 0u);
    // Checking again returns false, so true marks only the moment the lock is taken.
    EXPECT_FALSE(state.LockIfTokenExpired(kNow));
  }
}

TEST(CredentialRejectionTest, OnlyCurrentCredentialAndOnlyOnce) {
  workerhttp::accountAuthState state("token", "cred-a");
  base::Error first = base::New("first");
  // Rejecting a credential other than the current one changes nothing.
  state.RejectCredential("cred-other", first);
  EXPECT_FALSE(state.State().Locked);
  state.RejectCredential("cred-a", first);
  // A repeat rejection of the same credential is ignored: the first error is kept and one signal
  // remains.
  state.RejectCredential("cred-a", base::New("second"));
  EXPECT_EQ(state.TokenAndRejection().second, first);
  EXPECT_TRUE(state.State().Locked);
  EXPECT_FALSE(state.AccountBearerLocked());
  EXPECT_EQ(pendingSignals(state), 1u);
  EXPECT_TRUE(state.Background().Done().Fired());
}

TEST(CredentialRejectionTest, AdoptingAnotherCredentialLiftsItAndRaisesGeneration) {
  workerhttp::accountAuthState state("token", "cred-a");
  state.RejectCredential("cred-a", base::New("rejected"));
  // Re-adopting the rejected credential keeps the lock; only a different credential lifts it and
  // raises the status's second member to 1.
  state.AdoptCredential("cred-a");
  EXPECT_TRUE(state.State().Locked);
  state.AdoptCredential("cred-b");
  EXPECT_EQ(state.State(), (workercore::AccountAuthStatus{false, 1}));
  EXPECT_EQ(state.LockGeneration(), 0u);
  // The lock generation goes from 0 to 1 only once the newly adopted credential is rejected in
  // turn.
  state.RejectCredential("cred-b", base::New("again"));
  EXPECT_EQ(state.LockGeneration(), 1u);
  EXPECT_EQ(state.Credential(), "cred-b");
}

TEST(CredentialRejectionTest, EmptyCredentialCanBeRejected) {
  workerhttp::accountAuthState state("token", "");
  // An empty current credential matches an empty rejection, so it still locks.
  state.RejectCredential("", base::New("required"));
  EXPECT_TRUE(state.State().Locked);
}

TEST(CredentialFenceTest, ExpiredCredentialRejectedLocally) {
  workerhttp::accountAuthState state("token", expiringAt(kNow));
  // Fencing locks only once the time reaches exp: one second before, nothing; at exp, the
  // rejection is shaped like a backend 403 with code worker_credential_expired.
  state.FenceExpiredCredential(kNow - seconds(1));
  EXPECT_FALSE(state.State().Locked);
  state.FenceExpiredCredential(kNow);
  ASSERT_TRUE(state.State().Locked);
  base::Error rejection = state.TokenAndRejection().second;
  const auto* fields = base::As<workerhttp::backendResponseError>(rejection);
  ASSERT_NE(fields, nullptr);
  EXPECT_EQ(fields->Status, 403);
  EXPECT_EQ(fields->Code, "worker_credential_expired");
  EXPECT_EQ(fields->Detail, "worker polling credential expired");
}

TEST(CredentialFenceTest, UnreadableExpiryNeverFenced) {
  workerhttp::accountAuthState state("token", "opaque");
  // Even a century on, a credential whose expiry cannot be read is never fenced.
  state.FenceExpiredCredential(kNow + std::chrono::hours(24 * 365 * 100));
  EXPECT_FALSE(state.State().Locked);
}

TEST(DiscardCredentialTest, Table) {
  struct Case {
    const char* name;
    std::string credential;
    const char* workerID;
    bool wantCleared;
  };
  // Spaces around the worker ID are ignored, a blank ID clears nothing, an unreadable credential
  // is cleared, and an empty credential reports no clear.
  const Case cases[] = {
      {"SameWorker", credentialFor("w-1"), " w-1 ", false},
      {"OtherWorker", credentialFor("w-2"), "w-1", true},
      {"UnreadableWorker", "opaque", "w-1", true},
      {"BlankWorkerID", credentialFor("w-2"), "  ", false},
      {"NoCredential", "", "w-1", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    workerhttp::accountAuthState state("token", c.credential);
    EXPECT_EQ(state.DiscardMismatchedCredential(c.workerID), c.wantCleared);
    EXPECT_EQ(state.Credential(), c.wantCleared ? "" : c.credential);
  }
}

TEST(AccountAuthCloseTest, ClosesOnceAndCancels) {
  workerhttp::accountAuthState state("token", "");
  EXPECT_TRUE(state.Close());
  EXPECT_TRUE(state.Closed());
  EXPECT_TRUE(state.Background().Done().Fired());
  // A second Close returns false, and closing posts no lock signal even though it cancels.
  EXPECT_FALSE(state.Close());
  EXPECT_EQ(pendingSignals(state), 0u);
}

// Eight threads, half locking the token and half rejecting the credential for 200 rounds each,
// still leave exactly one signal and a locked state.
TEST(AccountAuthConcurrencyTest, ManyLocksAndRejectionsPostOneSignal) {
  workerhttp::accountAuthState state("token", "cred");
  std::vector<std::thread> threads;
  for (int i = 0; i < 8; ++i) {
    threads.emplace_back([&state, i] {
      for (int round = 0; round < 200; ++round) {
        if (i % 2 == 0)
          (void)state.LockLocally("token");
        else
          state.RejectCredential("cred", base::New("rejected"));
        (void)state.State();
      }
    });
  }
  for (auto& thread : threads) thread.join();
  EXPECT_EQ(pendingSignals(state), 1u);
  EXPECT_TRUE(state.State().Locked);
}

}  // namespace
