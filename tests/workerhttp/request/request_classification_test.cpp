// Every failed reply of the classification table: which failure comes back and what
// it did to the client's authentication state.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "workerhttp/request/errors.h"
#include "workerhttp/request/request.h"
#include "workerhttp/request/request_test_support.h"

namespace workerhttp {
namespace {

// The failure a row expects: an ordinary backendResponseError, a WorkerAdmissionRejected, or a
// WorkerMachineOccupied that must also be reachable as a response error.
enum class Want { Response, Admission, MachineOccupied };

// One table row: the reply the backend gives for method and path, the failure expected, and
// whether the client's token was locked and its polling credential rejected.
struct ClassificationCase {
  const char* name;
  const char* method;
  const char* path;
  int status;
  std::string body;
  Want want;
  // True when exactly one lock naming "token-1" is expected; false when none is expected.
  bool locks;
  // True when exactly one rejection naming "credential-1" is expected.
  bool rejectsCredential;
  // Compared with the trimmed detail, so a body detail of " access is restricted " must read
  // "access is restricted".
  std::string detail = {};                      // Checked when not empty.
  // In admission rows, a single worker_id value equal to the envelope's makes the 409 an admission
  // rejection, while two values or another id do not.
  std::optional<base::QueryValues> query = {};  // Sent with the request.
  std::string requestBody = {};                 // Sent as the JSON body when not empty.
  // Set on the state before sending; "w1" matches the envelope's worker id and "w9" does not.
  std::string clientWorkerID = {};              // The client's current worker id.
  // The plain-text rows show the detail taken from the trimmed body text, as "email not
  // verified\n" becomes "email not verified".
  std::string contentType = "application/json";
};

// Builds the 409 body that the admission rows share; its uid "uid-1" and worker id are what the
// Admission branch expects back.
std::string admissionEnvelope(const std::string& code, int limit, const std::string& workerID) {
  return nlohmann::json({{"code", code},
                         {"limit", limit},
                         {"account_uid", "uid-1"},
                         {"worker_id", workerID},
                         {"detail", "too many workers"}})
      .dump();
}

// By these rows, a 409 becomes an admission rejection only with one of these two codes and limit
// 2, when the envelope's id exactly equals the id the request names in its body or in its single
// query worker_id, or the client's own id, or on register when no id is named at all; limit 3, "w1
// ", two query values, another id, or no id off register leave it ordinary.
const std::string kLimit = "worker_connection_limit";
const std::string kReplaced = "worker_connection_replaced";

// By these rows, a 401 on any path locks the token; a 403 locks when its trimmed JSON or
// plain-text detail says access is restricted or email not verified; a 403 on poll or register, or
// on a worker path with code worker_credential_rejected or a detail saying a polling or reporting
// credential is required, rejects the credential, and one reply can do both; on /me that code does
// neither, and other 403s only return.
const ClassificationCase kCases[] = {
    {"Unauthorized401OnMeLocks", "GET", "/me/profile", 401, R"({"detail":"bad token"})",
     Want::Response, true, false, "bad token"},
    {"Unauthorized401OnPollLocksOnly", "GET", "/worker/poll", 401, R"({"error":"expired"})",
     Want::Response, true, false, "expired"},
    {"Unauthorized401OnAuthLocks", "POST", "/auth/device/token", 401, "", Want::Response, true,
     false},
    {"AccessRestrictedLocks", "GET", "/me/files/f/content", 403,
     R"({"detail":" access is restricted "})", Want::Response, true, false, "access is restricted"},
    {"EmailNotVerifiedPlainTextLocks",
     "GET",
     "/me/profile",
     403,
     "email not verified\n",
     Want::Response,
     true,
     false,
     "email not verified",
     {},
     {},
     {},
     "text/plain"},
    {"Forbidden403ElsewhereWithoutCodeDoesNothing", "GET", "/worker/sessions/s1/state", 403,
     R"({"detail":"forbidden"})", Want::Response, false, false, "forbidden"},
    {"Forbidden403OnPollRejectsCredential", "GET", "/worker/poll", 403, R"({"detail":"no"})",
     Want::Response, false, true},
    {"Forbidden403OnRegisterRejectsCredential", "POST", "/worker/register", 403, "", Want::Response,
     false, true},
    {"CredentialRejectedCodeOnWorkerPath", "POST", "/worker/sessions/s1/events", 403,
     R"({"code":" worker_credential_rejected "})", Want::Response, false, true},
    {"PollingCredentialRequiredDetail", "POST", "/worker/sessions/s1/output", 403,
     R"({"detail":"worker polling credential required"})", Want::Response, false, true},
    {"ReportingCredentialRequiredDetail", "POST", "/worker/sessions/s1/output", 403,
     R"({"detail":"worker reporting credential required"})", Want::Response, false, true},
    {"CredentialRejectedCodeOutsideWorkerPaths", "GET", "/me/profile", 403,
     R"({"code":"worker_credential_rejected"})", Want::Response, false, false},
    {"AccessRestrictedOnPollLocksAndRejects", "GET", "/worker/poll", 403,
     R"({"detail":"access is restricted"})", Want::Response, true, true},
    {"AdmissionLimitOnRegisterNamedInBody",
     "POST",
     "/worker/register",
     409,
     admissionEnvelope(kLimit, 2, "w1"),
     Want::Admission,
     false,
     false,
     {},
     {},
     R"({"worker_id":"w1"})"},
    {"AdmissionReplacedNamedInQuery",
     "GET",
     "/worker/poll",
     409,
     admissionEnvelope(kReplaced, 2, "w1"),
     Want::Admission,
     false,
     false,
     {},
     base::QueryValues{{"worker_id", {"w1"}}}},
    {"AdmissionByTheClientsWorkerID",
     "GET",
     "/worker/poll",
     409,
     admissionEnvelope(kLimit, 2, "w1"),
     Want::Admission,
     false,
     false,
     {},
     {},
     {},
     "w1"},
    {"AdmissionRegisterWithoutAnyWorkerID", "POST", "/worker/register", 409,
     admissionEnvelope(kLimit, 2, "w1"), Want::Admission, false, false},
    {"AdmissionLimit3IsOrdinary", "POST", "/worker/register", 409,
     admissionEnvelope(kLimit, 3, "w1"), Want::Response, false, false, "too many workers"},
    {"AdmissionWorkerIDWithTrailingBlankIsOrdinary", "POST", "/worker/register", 409,
     admissionEnvelope(kLimit, 2, "w1 "), Want::Response, false, false},
    {"AdmissionOtherCodeIsOrdinary", "POST", "/worker/register", 409,
     admissionEnvelope("conflict", 2, "w1"), Want::Response, false, false},
    {"AdmissionTwoQueryWorkerIDsIsOrdinary",
     "GET",
     "/worker/poll",
     409,
     admissionEnvelope(kLimit, 2, "w1"),
     Want::Response,
     false,
     false,
     {},
     base::QueryValues{{"worker_id", {"w1", "w1"}}}},
    {"AdmissionForAnotherWorkerIsOrdinary",
     "GET",
     "/worker/poll",
     409,
     admissionEnvelope(kLimit, 2, "w1"),
     Want::Response,
     false,
     false,
     {},
     base::QueryValues{{"worker_id", {"w2"}}}},
    {"AdmissionWithoutAnyWorkerIDOffRegisterIsOrdinary", "GET", "/worker/poll", 409,
     admissionEnvelope(kLimit, 2, "w1"), Want::Response, false, false},
    {"AdmissionClientRegisteredAsAnotherIsOrdinary",
     "POST",
     "/worker/register",
     409,
     admissionEnvelope(kLimit, 2, "w1"),
     Want::Response,
     false,
     false,
     {},
     {},
     {},
     "w9"},
    {"MachineOccupiedOnRegister", "POST", "/worker/register", 409,
     R"({"code":"worker_machine_occupied","detail":"machine taken"})", Want::MachineOccupied, false,
     false, "machine taken"},
    {"MachineOccupiedElsewhereIsOrdinary", "GET", "/worker/poll", 409,
     R"({"code":"worker_machine_occupied"})", Want::Response, false, false},
    {"MachineOccupiedUndecodableIsOrdinary", "POST", "/worker/register", 409,
     R"({"code":"worker_machine_occupied","limit":"two"})", Want::Response, false, false},
    {"NotFoundWithEmptyBody", "GET", "/worker/x", 404, "", Want::Response, false, false},
    {"ServerErrorPlainText",
     "POST",
     "/worker/x",
     503,
     " overloaded ",
     Want::Response,
     false,
     false,
     "overloaded",
     {},
     {},
     {},
     "text/plain"},
};

// Runs each row against a new backend, with its own RecordingRequestState.
class RequestClassificationTest : public testing_support::FakeBackendTest,
                                  public ::testing::WithParamInterface<ClassificationCase> {};

TEST_P(RequestClassificationTest, ReturnsTheTypedFailureAndAppliesItsEffect) {
  const ClassificationCase& c = GetParam();
  // The core joins the base path "/api" with the row's path, so the reply is registered under the
  // joined target.
  reply(c.method, std::string("/api") + c.path, c.status, c.body, c.contentType);
  // A new state for each row, so the lock and rejection lists hold only this request's effects.
  testing_support::RecordingRequestState state("token-1", "credential-1");
  // An empty clientWorkerID leaves the state's worker id empty, which the admission rows depend
  // on.
  state.SetWorkerID(c.clientWorkerID);
  auto base = base::ParseHTTPURL(server_->URL("/api"));
  // Built directly rather than through core(), so it uses this row's state instead of the
  // fixture's state_, with no capability.
  RequestCore requests(*base, "", state);
  BackendCall call{.Method = c.method, .Path = c.path, .Query = c.query};
  // Rows without requestBody send no body, so no worker id can come from a body for them.
  if (!c.requestBody.empty()) call.Body = JSONBody(nlohmann::json::parse(c.requestBody));

  base::Error err = requests.request(ctx_, call);
  ASSERT_TRUE(err);
  // Taken once and reused by the detail check below, which needs it to be non-null.
  const auto* response = base::As<backendResponseError>(err);
  switch (c.want) {
    case Want::Response:
      ASSERT_NE(response, nullptr) << err.message();
      EXPECT_EQ(base::As<WorkerMachineOccupied>(err), nullptr);
      EXPECT_EQ(response->Status, c.status);
      EXPECT_EQ(response->Method, c.method);
      EXPECT_EQ(response->Path, c.path);
      // For the first row this reads "GET /me/profile: backend returned 401: bad token".
      EXPECT_EQ(err.message(), std::string(c.method) + " " + c.path + ": backend returned " +
                                   std::to_string(c.status) + ": " + response->Detail);
      break;
    case Want::Admission: {
      const auto* rejection = base::As<WorkerAdmissionRejected>(err);
      ASSERT_NE(rejection, nullptr) << err.message();
      EXPECT_EQ(rejection->uid, "uid-1");
      EXPECT_EQ(rejection->workerID, "w1");
      EXPECT_EQ(rejection->limit, 2);
      // The hash must equal what the same core reports, and it is checked to be 64 characters
      // long.
      EXPECT_EQ(rejection->backendURLHash, requests.BackendURLHash());
      EXPECT_EQ(rejection->backendURLHash.size(), 64u);
      EXPECT_EQ(rejection->path, c.path);
      break;
    }
    // Only on register, and only when the body decodes; a string limit such as "two" leaves the
    // same code ordinary.
    case Want::MachineOccupied:
      ASSERT_NE(base::As<WorkerMachineOccupied>(err), nullptr) << err.message();
      ASSERT_NE(response, nullptr);
      EXPECT_EQ(response->Code, "worker_machine_occupied");
      break;
  }
  // A row with an empty detail skips this check, so its detail is left unchecked.
  if (!c.detail.empty()) {
    ASSERT_NE(response, nullptr);
    EXPECT_EQ(response->Detail, c.detail);
  }
  auto effects = state.effects();
  // An equality check, so a second lock for the same request would also fail.
  EXPECT_EQ(effects.Locks,
            c.locks ? std::vector<std::string>{"token-1"} : std::vector<std::string>{});
  EXPECT_EQ(effects.RejectedCredentials, c.rejectsCredential
                                             ? std::vector<std::string>{"credential-1"}
                                             : std::vector<std::string>{});
}

// Row names become test names, so each must be unique and usable as a gtest name.
INSTANTIATE_TEST_SUITE_P(Table, RequestClassificationTest, ::testing::ValuesIn(kCases),
                         [](const auto& row) { return std::string(row.param.name); });

class CutErrorBodyTest : public testing_support::FakeBackendTest {};

// The connection closes 18 bytes into a declared 500: the bytes that arrived still
// say why, and still lock the account.
TEST_F(CutErrorBodyTest, WhatArrivedBeforeTheCloseIsTheDetail) {
  fakebackend::Fault cut;
  cut.Kind = fakebackend::FaultKind::Cut;
  cut.Status = 403;
  // Size is the declared length and Body is shorter, so the client's read ends at the close.
  cut.Size = 500;
  cut.Body = "email not verified";
  cut.ContentType = "text/plain";
  server_->AddFault({"GET", "/api/me/files/f/content"}, cut);
  // Goes through the fixture's core and state_, whose token is "account-token".
  base::Error err = core()->request(ctx_, {.Method = "GET", .Path = "/me/files/f/content"});
  EXPECT_EQ(err.message(), "GET /me/files/f/content: backend returned 403: email not verified");
  // The partial text alone is enough for the email-not-verified lock rule.
  EXPECT_EQ(state_.effects().Locks, std::vector<std::string>{"account-token"});
}

class RejectedCredentialRequestTest : public testing_support::FakeBackendTest {};

TEST_F(RejectedCredentialRequestTest, WorkerCallsStopButRegistrationMeAndAuthStillGo) {
  reply("GET", "/api/worker/poll", 403, R"({"detail":"credential revoked"})");
  auto requests = core();
  // The 403 on poll records one credential rejection in state_.
  base::Error first = requests->request(ctx_, {.Method = "GET", .Path = "/worker/poll"});
  ASSERT_EQ(state_.effects().RejectedCredentials.size(), 1u);

  // Once the rejection is in the state, worker calls return an error equal to the first without
  // reaching the backend; the log size of 1 below shows that neither was sent.
  base::Error again = requests->request(ctx_, {.Method = "GET", .Path = "/worker/poll"});
  EXPECT_TRUE(again == first) << again.message();
  base::Error events =
      requests->request(ctx_, {.Method = "POST", .Path = "/worker/sessions/s/events"});
  EXPECT_TRUE(events == first);
  EXPECT_EQ(server_->Log().Size(), 1u);

  (void)requests->request(ctx_, {.Method = "POST", .Path = "/worker/register"});
  (void)requests->request(ctx_, {.Method = "GET", .Path = "/me/files/f1/content"});
  (void)requests->request(ctx_, {.Method = "POST", .Path = "/auth/device/start"});
  auto log = server_->Log().All();
  // The one poll plus these three calls; the two blocked worker calls add nothing.
  ASSERT_EQ(log.size(), 4u);
  EXPECT_EQ(log[1].Path, "/api/worker/register");
  EXPECT_EQ(log[2].Path, "/api/me/files/f1/content");
  EXPECT_EQ(log[3].Path, "/api/auth/device/start");
}

TEST_F(RejectedCredentialRequestTest, TheRejectionNamesTheCredentialTheRequestCarried) {
  reply("GET", "/api/worker/poll", 403, "");
  (void)core()->requestWithCredential(ctx_, {.Method = "GET", .Path = "/worker/poll"}, "old");
  EXPECT_EQ(state_.effects().RejectedCredentials, std::vector<std::string>{"old"});
}

}  // namespace
}  // namespace workerhttp
