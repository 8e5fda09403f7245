// The client's background threads against the fake backend, driven by the manual
// clock: credential renewal an hour before expiry, account re-authentication through
// the device flow, the token writer, and Close while a request hangs. Every wait
// here is one sleep (a slice longer than any test step), so a sleeping thread is
// woken only by the step that reaches its time.
#include <condition_variable>
#include <limits>
#include <mutex>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "base/concurrency/chan.h"
#include "support/log_capture.h"
#include "workercore/command.h"
#include "workerhttp/client_test_support.h"
#include "workerhttp/identity/polling_credential.h"
#include "workerhttp/identity/replacement_token.h"

namespace {

using namespace std::chrono_literals;
using workerhttp::testing_support::ClientFixture;

constexpr char kRegister[] = "/worker/register";
constexpr char kDeviceStart[] = "/auth/device/start";
constexpr char kDeviceToken[] = "/auth/device/token";

class BackgroundTest : public ClientFixture {
 protected:
  void SetUp() override { ClientFixture::SetUp(); }
  // Close returns an error value, empty on success. Tests that already closed the client still
  // reach this, so a second Close must also succeed; a reset client is skipped.
  void TearDown() override {
    if (client_) {
      EXPECT_FALSE(client_->Close());
    }
  }

  // An unsigned token whose only claim is "exp", counted on the manual clock. With Now at T
  // seconds, fromNow = -1s gives exp T-1, already expired, and six days gives a token inside the
  // seven-day replacement window.
  std::string accountToken(std::chrono::seconds fromNow) const {
    return fakebackend::UnsignedToken({{"exp", std::chrono::duration_cast<std::chrono::seconds>(
                                                   (clock_.Now() + fromNow).time_since_epoch())
                                                   .count()}});
  }
  // A client whose account token expires that far ahead; registered, with its two
  // background threads asleep.
  void start(std::chrono::seconds tokenLifetime = std::chrono::hours(24 * 30),
             workerhttp::TokenWriter writer = {}) {
    workerhttp::ClientConfig cfg = config();
    cfg.Token = accountToken(tokenLifetime);
    cfg.WriteToken = std::move(writer);
    cfg.Background = options_;
    client_ = newClient(cfg);
    workercore::Registration first = registration();
    // Only this first registration carries "mode", so the renewal test can tell a renewal's body
    // from a resend of this one.
    first.RuntimeInfo->emplace("mode", "managed");
    auto id = client_->Register(ctx_, first);
    ASSERT_TRUE(id) << id.error().message();
  }
  std::size_t logged(const char* path) const {
    return server_->Log().Matching("POST", path).size();
  }
  void waitForRequests(const char* path, std::size_t count) const {
    ASSERT_TRUE(server_->Log().WaitForMatching("POST", path, count)) << path;
  }
  nlohmann::json lastBody(const char* path) const {
    return nlohmann::json::parse(server_->Log().Matching("POST", path).back().Body);
  }
  // Reads the polling credential stored under the state directory, or "" when none is stored; a
  // change in it shows a renewal happened.
  std::string credential() const {
    auto stored = workerhttp::readPollingCredential(statePath("poll-credential.json"));
    return stored ? *stored : "";
  }

  base::Context ctx_ = base::Context::Background();
  // Read by start(), so a test that changes an option, as RenewalRetry below, must do it before
  // calling start.
  workerhttp::BackgroundOptions options_{.WaitSlice = std::chrono::hours(24 * 365)};
  std::unique_ptr<workerhttp::Client> client_;
};

TEST_F(BackgroundTest, ACredentialIsRenewedAnHourBeforeItExpires) {
  backend().SetCredentialLifetime(3h);
  start();
  // Waits until both background threads sleep on the manual clock, so the Advance that follows
  // can't race a thread that has not yet begun its wait.
  clock_.WaitForSleepers(2);
  const std::size_t registered = logged(kRegister);
  const std::string first = credential();
  // A 3h lifetime less the hour's margin puts the renewal at 2h; one second short of it, nothing
  // may be sent.
  clock_.Advance(2h - 1s);
  EXPECT_EQ(logged(kRegister), registered);  // Nothing woke: both wait further ahead.
  clock_.Advance(1s);
  waitForRequests(kRegister, registered + 2);  // The registration and its proof.
  clock_.WaitForSleepers(2);
  EXPECT_NE(credential(), first);
  nlohmann::json renewal = lastBody(kRegister);
  // The renewal keeps runtime_id yet lacks the "mode" entry that only the first registration had.
  EXPECT_FALSE(renewal["runtime_info"].contains("mode"));
  EXPECT_EQ(renewal["runtime_info"]["runtime_id"], "rt-1");
  EXPECT_FALSE(client_->AccountAuthLocked());
}

TEST_F(BackgroundTest, ACredentialInsideItsLastHourIsRenewedAtOnceThenAMinuteLater) {
  backend().SetCredentialLifetime(30min);
  start();
  // A 30 minute credential is inside its last hour at once. Registration and proof make 2, an
  // immediate renewal and its proof make 4, and the new 30 minute credential brings another pair a
  // minute later, making 6.
  waitForRequests(kRegister, 4);
  clock_.WaitForSleepers(2);
  EXPECT_EQ(logged(kRegister), 4u);
  clock_.Advance(60s);  // The new credential is inside its last hour too.
  waitForRequests(kRegister, 6);
  clock_.WaitForSleepers(2);
}

TEST_F(BackgroundTest, ACredentialWhoseRenewalKeepsFailingIsFencedAtItsExpiry) {
  // Renewal falls due at 62 - 60 = 2 minutes. With that attempt failing and the retry 2 hours off,
  // the next wake is the expiry at 2 + 60 = 62 minutes, which locks instead of retrying.
  backend().SetCredentialLifetime(62min);
  options_.RenewalRetry = 2h;  // Longer than the credential has left.
  start();
  clock_.WaitForSleepers(2);
  fakebackend::Fault unavailable = fakebackend::StatusFault(503, "", "down");
  unavailable.Times = 0;
  // Registration now answers 503, so the renewal at 2 minutes fails as the third register request.
  server_->AddFault({"POST", kRegister}, unavailable);
  clock_.Advance(2min);
  waitForRequests(kRegister, 3);
  clock_.WaitForSleepers(2);
  EXPECT_FALSE(client_->AccountAuthLocked());
  clock_.Advance(60min);  // Not the retry: the expiry ends the wait.
  auto signal = client_->AccountAuthLockEvents()->Recv(ctx_);
  ASSERT_TRUE(signal) << signal.error().message();
  ASSERT_FALSE(client_->Close());
  EXPECT_EQ(client_->AccountAuthState(), (workercore::AccountAuthStatus{true, 0}));
  EXPECT_EQ(logged(kRegister), 3u);  // The fenced pass sends no renewal.
}

TEST_F(BackgroundTest, OnlyARejectionOfTheCurrentCredentialLocks) {
  start();
  clock_.WaitForSleepers(2);
  const base::Error refused = base::New("POST /worker/poll: backend returned 403: no");
  // A rejection naming a credential other than the stored one is ignored: no lock and no event.
  client_->rejectWorkerCredential("an older credential", refused);
  EXPECT_FALSE(client_->AccountAuthLocked());
  EXPECT_FALSE(client_->AccountAuthLockEvents()->TryRecv());
  client_->rejectWorkerCredential(credential(), refused);
  // A second rejection of the same credential while locked adds no event; exactly one is queued,
  // as the two TryRecv calls show.
  client_->rejectWorkerCredential(credential(), refused);
  EXPECT_TRUE(client_->AccountAuthLocked());
  EXPECT_TRUE(client_->AccountAuthLockEvents()->TryRecv());
  EXPECT_FALSE(client_->AccountAuthLockEvents()->TryRecv());
  EXPECT_EQ(client_->AccountAuthLockGeneration(), client_->AccountAuthState().Generation);
}

struct TokenPollCase {
  const char* name;
  int status;
  bool wantNewRequest;
};

class ReauthStatusTest : public BackgroundTest,
                         public ::testing::WithParamInterface<TokenPollCase> {};

// Inside its last seven days the account token is replaced through a device
// request; how the backend refuses a token poll decides whether that request goes on.
TEST_P(ReauthStatusTest, ARefusedPollDecidesWhetherTheRequestGoesOn) {
  const TokenPollCase& c = GetParam();
  server_->AddFault({"POST", kDeviceToken}, fakebackend::StatusFault(c.status, "", "refused"));
  // Six days left is inside the last seven, so the device flow starts at once: one start request
  // (device-1) and its first token poll, which the fault refuses.
  start(std::chrono::hours(24 * 6));
  waitForRequests(kDeviceToken, 1);
  clock_.WaitForSleepers(2);
  EXPECT_EQ(lastBody(kDeviceToken)["device_code"], "device-1");
  clock_.Advance(2s);  // The request's interval.
  waitForRequests(kDeviceToken, 2);
  // After the 2 second interval, 403, 404, 409 and 410 make the client start a second device
  // request and poll with device-2, while 500 and 503 poll device-1 again. None of them locks.
  EXPECT_EQ(logged(kDeviceStart), c.wantNewRequest ? 2u : 1u);
  EXPECT_EQ(lastBody(kDeviceToken)["device_code"], c.wantNewRequest ? "device-2" : "device-1");
  clock_.WaitForSleepers(2);
  EXPECT_FALSE(client_->AccountAuthLocked());
}

// 401 is left out because it locks, which the next test checks.
const TokenPollCase kTokenPollCases[] = {
    {"Forbidden", 403, true}, {"NotFound", 404, true},     {"Conflict", 409, true},
    {"Gone", 410, true},      {"ServerError", 500, false}, {"Unavailable", 503, false},
};

INSTANTIATE_TEST_SUITE_P(Table, ReauthStatusTest, ::testing::ValuesIn(kTokenPollCases),
                         [](const auto& row) { return std::string(row.param.name); });

TEST_F(BackgroundTest, AnUnauthorisedTokenPollLocksAndEndsTheThreads) {
  server_->AddFault({"POST", kDeviceToken}, fakebackend::StatusFault(401, "", "expired"));
  start(std::chrono::hours(24 * 6));
  auto signal = client_->AccountAuthLockEvents()->Recv(ctx_);
  ASSERT_TRUE(signal) << signal.error().message();
  EXPECT_TRUE(client_->AccountAuthState().Locked);
  ASSERT_FALSE(client_->Close());  // Joins both threads, which ended with the lock.
  // The threads end with the lock, so neither a second poll nor a new device request follows the
  // 401.
  EXPECT_EQ(logged(kDeviceStart), 1u);
  EXPECT_EQ(logged(kDeviceToken), 1u);
}

TEST_F(BackgroundTest, TheReplacementTokenIsUsedOnlyOnceTheWriterKeptIt) {
  const std::string replacement = accountToken(std::chrono::hours(24 * 60));
  server_->State().Devices().SetReplacementToken(replacement);
  std::mutex mu;
  std::condition_variable called;
  int calls = 0;
  std::vector<std::string> written;
  auto writer = [&](const std::string& token) -> base::Error {
    std::lock_guard lock(mu);
    written.push_back(token);
    called.notify_all();
    // Calls 1 and 2 fail and call 3 succeeds: ++calls yields 1, 2, then 3, and only 3 exceeds 2.
    return ++calls <= 2 ? base::New("config.json is read-only") : nullptr;
  };
  auto waitForCalls = [&](int count) {
    std::unique_lock lock(mu);
    called.wait(lock, [&] { return calls >= count; });
  };
  // Polls once and returns the Authorization header the backend saw on the latest GET
  // /worker/poll, showing which account token the client now uses.
  auto bearer = [&] {
    EXPECT_TRUE(client_->Poll(ctx_, "worker-1", {}));
    return server_->Log().Matching("GET", "/worker/poll").back().Header("Authorization");
  };
  start(std::chrono::hours(24 * 6), writer);
  // After each failed write the client keeps its old bearer; advancing the 2 second interval makes
  // it try the write again.
  for (int failed = 1; failed <= 2; ++failed) {
    waitForCalls(failed);
    clock_.WaitForSleepers(2);
    EXPECT_NE(bearer(), "Bearer " + replacement) << failed;
    clock_.Advance(2s);
  }
  waitForCalls(3);
  clock_.WaitForSleepers(2);
  EXPECT_EQ(bearer(), "Bearer " + replacement);
  // All three writes carry the same token and only one token poll was made, so the held token is
  // written again without polling for a new one. The failed writes leave the generation at 0.
  EXPECT_EQ(written, std::vector<std::string>(3, replacement));
  EXPECT_EQ(logged(kDeviceToken), 1u);
  EXPECT_EQ(client_->AccountAuthState().Generation, 0u);
}

// However long an interval the start reply names, token polls wait at most 15
// minutes; a wait counted past the clock's range would turn into a tight loop.
TEST_F(BackgroundTest, AHugeTokenPollIntervalIsBounded) {
  const std::int64_t intervals[] = {10'000'000'000, std::numeric_limits<std::int64_t>::max()};
  for (std::int64_t interval : intervals) {
    SCOPED_TRACE(interval);
    // Clearing the log restarts the counts for this interval; the closed client is destroyed at
    // the loop's end before start builds the next.
    server_->Log().Clear();
    server_->State().Devices().SetInterval(interval);
    start(std::chrono::hours(24 * 6));
    waitForRequests(kDeviceToken, 1);
    clock_.WaitForSleepers(2);
    // 15 minutes less a second: the bounded wait has not ended, so the poll count stays 1; one
    // more second sends the second poll.
    clock_.Advance(15min - 1s);
    EXPECT_EQ(logged(kDeviceToken), 1u);
    clock_.Advance(1s);
    waitForRequests(kDeviceToken, 2);
    clock_.WaitForSleepers(2);
    EXPECT_EQ(logged(kDeviceToken), 2u);
    ASSERT_FALSE(client_->Close());
    client_.reset();
  }
}

struct BadTokenCase {
  const char* name;
  std::chrono::seconds lifetime;  // Of the replacement token's "exp".
  std::string suffix;             // Appended to the replacement token.
  // A substring that the refusal log line must contain.
  const char* reason;
  // When set, the replacement token's claims in place of an "exp" lifetime ahead.
  std::optional<nlohmann::json> claims = std::nullopt;
};

class BadReplacementTokenTest : public BackgroundTest,
                                public ::testing::WithParamInterface<BadTokenCase> {};

// A replacement token that would fail at its first use is never written: the current
// token stays, the refusal is logged, and the request goes on to a token that passes.
TEST_P(BadReplacementTokenTest, IsNotWrittenAndTheCurrentTokenStays) {
  const BadTokenCase& c = GetParam();
  testsupport::LogCapture log;
  // Built at the same manual-clock time with the same six-day lifetime as start's token, so it
  // equals the client's current token.
  const std::string current = accountToken(std::chrono::hours(24 * 6));
  server_->State().Devices().SetReplacementToken(
      (c.claims ? fakebackend::UnsignedToken(*c.claims) : accountToken(c.lifetime)) + c.suffix);
  std::mutex mu;
  std::vector<std::string> written;
  start(std::chrono::hours(24 * 6), [&](const std::string& token) -> base::Error {
    std::lock_guard lock(mu);
    written.push_back(token);
    return nullptr;
  });
  auto bearer = [&] {
    EXPECT_TRUE(client_->Poll(ctx_, "worker-1", {}));
    auto polls = server_->Log().Matching("GET", "/worker/poll");
    return polls.empty() ? std::string() : polls.back().Header("Authorization");
  };
  waitForRequests(kDeviceToken, 1);
  clock_.WaitForSleepers(2);
  EXPECT_EQ(bearer(), "Bearer " + current);
  // Exactly one refusal line, for the single token poll that returned the bad token.
  EXPECT_EQ(log.Count("quorbel-worker: keeping the current account token: replacement account "
                      "token refused: "),
            1);
  EXPECT_TRUE(log.Contains(c.reason));
  {
    std::lock_guard lock(mu);
    EXPECT_TRUE(written.empty());
  }

  // A good token for the same device request: after the 2 second interval the next token poll
  // returns it, it is written once and used, and no second device request starts.
  const std::string good = accountToken(std::chrono::hours(24 * 60));
  server_->State().Devices().SetReplacementToken(good);
  clock_.Advance(2s);  // The request's interval.
  waitForRequests(kDeviceToken, 2);
  clock_.WaitForSleepers(2);
  EXPECT_EQ(bearer(), "Bearer " + good);
  EXPECT_EQ(logged(kDeviceStart), 1u);
  std::lock_guard lock(mu);
  EXPECT_EQ(written, std::vector<std::string>{good});
}

// Oversized appends kMaxAccountTokenBytes bytes to a valid token, so the total passes the limit by
// the token's own length. ExpiresNow shows that an exp equal to the current time already counts as
// expired. Rows with claims ignore their lifetime, and 1e300 is a number yet not accepted as a
// time.
const BadTokenCase kBadTokenCases[] = {
    {"Oversized", std::chrono::hours(24 * 60), std::string(workerhttp::kMaxAccountTokenBytes, 'a'),
     "bytes, over 65536"},
    {"LineBreak", std::chrono::hours(24 * 60), "\r\nX-Injected: 1", "a control byte or a blank"},
    {"Nul", std::chrono::hours(24 * 60), std::string("\0x", 2), "a control byte or a blank"},
    {"Blank", std::chrono::hours(24 * 60), " x", "a control byte or a blank"},
    {"Expired", -1s, "", "it expired at"},
    {"ExpiresNow", 0s, "", "it expired at"},
    {"ExpMinusOne", 0s, "", "its \"exp\" claim is not a time", nlohmann::json{{"exp", -1}}},
    {"ExpZero", 0s, "", "its \"exp\" claim is not a time", nlohmann::json{{"exp", 0}}},
    {"ExpText", 0s, "", "its \"exp\" claim is not a time", nlohmann::json{{"exp", "4102444800"}}},
    {"ExpNull", 0s, "", "its \"exp\" claim is not a time", nlohmann::json{{"exp", nullptr}}},
    {"ExpBeyondTimeRange", 0s, "", "its \"exp\" claim is not a time",
     nlohmann::json{{"exp", 1e300}}},
    {"NoExpWhileTheCurrentHasOne", 0s, "",
     "it has no \"exp\" claim while the current token has one", nlohmann::json{{"sub", "u"}}},
};

INSTANTIATE_TEST_SUITE_P(Table, BadReplacementTokenTest, ::testing::ValuesIn(kBadTokenCases),
                         [](const auto& row) { return std::string(row.param.name); });

TEST_F(BackgroundTest, AnExpiredAccountTokenLocksBeforeAnyRequest) {
  workerhttp::ClientConfig cfg = config();
  cfg.Token = accountToken(-1s);
  client_ = newClient(cfg);
  // The token's exp is a second in the past, so Register fails and locks before sending anything,
  // and the server log stays empty.
  EXPECT_FALSE(client_->Register(ctx_, registration("worker-1")));
  EXPECT_TRUE(client_->AccountAuthLockEvents()->TryRecv());
  EXPECT_EQ(client_->AccountAuthState(), (workercore::AccountAuthStatus{true, 0}));
  EXPECT_EQ(server_->Log().Size(), 0u);
}

TEST_F(BackgroundTest, CloseEndsTheThreadsWhileARequestHangs) {
  fakebackend::Fault hang;
  hang.Kind = fakebackend::FaultKind::Delay;
  // The device start is held ten minutes; Close runs while it is held and must still return no
  // error, with no token poll sent.
  hang.Delay = std::chrono::minutes(10);
  server_->AddFault({"POST", kDeviceStart}, hang);
  start(std::chrono::hours(24 * 6));
  waitForRequests(kDeviceStart, 1);
  ASSERT_FALSE(client_->Close());
  EXPECT_EQ(logged(kDeviceToken), 0u);
}

}  // namespace
