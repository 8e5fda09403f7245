/*
 * Tests the worker's error types. It covers how a backend response error builds its message, and
 * the errors made locally without a request. It also covers the authentication check, which looks
 * through wrapping, and the admission and occupied-machine errors that carry a response's facts.
 * base::As and base::Is find a type or an error inside a chain.
 */
#include "workerhttp/request/errors.h"

#include <gtest/gtest.h>

#include <memory>

#include "base/sprintf.h"

namespace workerhttp {
namespace {

// Builds an unwrapped backend response for GET /worker/poll with the given status and a default
// detail of "nope".
base::Error responseError(int status, std::string detail = "nope") {
  backendResponseError fields;
  fields.Method = "GET";
  fields.Path = "/worker/poll";
  fields.Status = status;
  fields.Detail = std::move(detail);
  return NewBackendResponseError(std::move(fields));
}

// Method, path and detail lose surrounding spaces and newlines. The message reads method, path,
// status and detail in that order.
TEST(BackendResponseErrorTest, MessageTrimsItsParts) {
  backendResponseError fields;
  fields.Method = " POST ";
  fields.Path = "/worker/register\n";
  fields.Status = 409;
  fields.Detail = "  taken ";
  EXPECT_EQ(NewBackendResponseError(fields).message(),
            "POST /worker/register: backend returned 409: taken");
}

// Both errors are made without a request. The locked one still names POST /worker/register with
// status 401 and its own code. The expired credential leaves method and path empty.
TEST(BackendResponseErrorTest, LocalFailuresCarryTheirFacts) {
  base::Error locked = RegistrationAuthenticationLockedError();
  EXPECT_EQ(locked.message(),
            "POST /worker/register: backend returned 401: account authentication failed; log in "
            "and restart the worker");
  EXPECT_EQ(base::As<backendResponseError>(locked)->Code, "worker_authentication_failed");

  base::Error expired = CredentialExpiredError();
  const auto* fields = base::As<backendResponseError>(expired);
  ASSERT_NE(fields, nullptr);
  EXPECT_EQ(fields->Status, 403);
  EXPECT_EQ(fields->Code, "worker_credential_expired");
  EXPECT_EQ(fields->Detail, "worker polling credential expired");
  EXPECT_TRUE(fields->Method.empty() && fields->Path.empty());
}

TEST(IsAuthenticationFailureTest, Only401And403AnywhereInTheChain) {
  struct Case {
    const char* name;
    base::Error err;
    bool want;
  };
  // Only a backend response with status 401 or 403 counts, even when wrapped. The same text in a
  // plain error does not count, and neither does a null error.
  const Case cases[] = {
      {"401", responseError(401), true},
      {"403", responseError(403), true},
      {"Wrapped403", base::Errorf("poll: %w", responseError(403)), true},
      {"404", responseError(404), false},
      {"Plain", base::New("backend returned 401"), false},
      {"None", nullptr, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(IsAuthenticationFailure(c.err), c.want);
  }
}

TEST(WorkerAdmissionRejectedTest, TextAndAccessors) {
  WorkerAdmissionRejected rejection;
  rejection.code = "worker_connection_replaced";
  rejection.uid = "u1";
  rejection.workerID = "w1";
  rejection.limit = 2;
  rejection.backendURLHash = std::string(64, 'a');
  rejection.method = "GET";
  rejection.path = "/worker/poll";
  // The message names the method, the path and the rejection code. After base::Wrap, base::As
  // still finds the rejection through the workercore::workerAdmissionRejection interface and its
  // accessors.
  base::Error err(std::make_shared<WorkerAdmissionRejected>(rejection));
  EXPECT_EQ(err.message(),
            "GET /worker/poll: worker connection rejected (worker_connection_replaced)");
  const auto* seen = base::As<workercore::workerAdmissionRejection>(base::Wrap(err, "run"));
  ASSERT_NE(seen, nullptr);
  EXPECT_EQ(seen->WorkerAdmissionCode(), "worker_connection_replaced");
  EXPECT_EQ(seen->WorkerAdmissionID(), "w1");
  EXPECT_EQ(seen->WorkerAdmissionUID(), "u1");
  EXPECT_EQ(seen->WorkerAdmissionLimit(), 2);
  EXPECT_EQ(rejection.WorkerAdmissionBackendURLHash(), std::string(64, 'a'));
  // An admission rejection does not count as an authentication failure.
  EXPECT_FALSE(IsAuthenticationFailure(err));
}

TEST(WorkerMachineOccupiedTest, WrapsTheResponse) {
  backendResponseError fields;
  fields.Method = "POST";
  fields.Path = "/worker/register";
  fields.Status = 409;
  fields.Code = "worker_machine_occupied";
  fields.Detail = "another worker runs here";
  base::Error response = NewBackendResponseError(fields);
  // Wraps the response, so the message takes the response's method, path and detail. base::Is and
  // base::As reach the response and its 409 status through the wrapper.
  base::Error err(std::make_shared<WorkerMachineOccupied>(response));
  EXPECT_EQ(err.message(),
            "POST /worker/register: worker machine occupied: another worker runs here");
  EXPECT_TRUE(base::Is(err, response));
  EXPECT_EQ(base::As<WorkerMachineOccupied>(err)->Detail(), "another worker runs here");
  EXPECT_EQ(base::As<backendResponseError>(err)->Status, 409);

  // With no response to wrap, the message is the bare phrase, Detail is empty and Unwrap gives
  // nothing.
  WorkerMachineOccupied empty(nullptr);
  EXPECT_EQ(empty.message(), "worker machine occupied");
  EXPECT_EQ(empty.Detail(), "");
  EXPECT_TRUE(empty.Unwrap().empty());
}

}  // namespace
}  // namespace workerhttp
