// A fake backend and a request core pointed at it, for the request-core tests.
#pragma once

#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "base/text/url.h"
#include "support/fake_backend/fake_backend_server.h"
#include "workerhttp/request/recording_request_state.h"
#include "workerhttp/request/request.h"

namespace workerhttp::testing_support {

class FakeBackendTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto started = fakebackend::FakeBackendServer::Start();
    ASSERT_TRUE(started.has_value()) << started.error().message();
    server_ = std::move(*started);
  }

  // A core whose base URL is the fake's URL followed by basePath.
  std::unique_ptr<RequestCore> core(const std::string& basePath = "/api",
                                    RequestOptions options = {},
                                    const std::string& capability = "") {
    auto base = base::ParseHTTPURL(server_->URL(basePath));
    EXPECT_TRUE(base.has_value());
    return std::make_unique<RequestCore>(*base, capability, state_, options);
  }

  // Answers method and path with status and body, every time.
  void reply(const std::string& method, const std::string& path, int status,
             const std::string& body, const std::string& contentType = "application/json") {
    fakebackend::Fault fault;
    fault.Status = status;
    fault.Body = body;
    fault.ContentType = contentType;
    fault.Times = 0;
    server_->AddFault({method, path}, fault);
  }

  std::unique_ptr<fakebackend::FakeBackendServer> server_;
  RecordingRequestState state_;
  base::Context ctx_ = base::Context::Background();
};

}  // namespace workerhttp::testing_support
