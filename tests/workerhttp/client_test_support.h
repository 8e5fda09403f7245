// Shared set-up of the backend-client tests: a fake backend, a state folder and a
// client configured against both, sharing one manual clock.
#pragma once

#include <memory>
#include <string>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "base/concurrency/clock.h"
#include "support/fake_backend/fake_backend_server.h"
#include "support/temp_dir.h"
#include "workercore/registration.h"
#include "workerhttp/client.h"
#include "workerhttp/journal/journal_state.h"
#include "workerhttp/journal/written_journal.h"

namespace workerhttp::testing_support {

class ClientFixture : public ::testing::Test {
 protected:
  void SetUp() override {
    auto server = fakebackend::FakeBackendServer::Start();
    ASSERT_TRUE(server) << server.error().message();
    server_ = std::move(*server);
    // The fake issues credentials on the client's clock, so their expiry moves
    // only when a test advances it.
    backend().SetClock(&clock_);
  }

  std::string statePath(const std::string& name) const {
    return (dir_.path() / "state" / name).string();
  }

  ClientConfig config() const {
    ClientConfig config;
    config.BaseURL = server_->URL();
    config.Token = "account-token";
    config.IdentityPath = statePath("poll-identity.json");
    config.CredentialPath = statePath("poll-credential.json");
    config.JournalPath = statePath("journal.json");
    config.HTTP.Timeout = std::chrono::seconds(10);
    config.Clock = &clock_;
    return config;
  }

  // The journal as its saves wrote it, before a load's checks would move staged events
  // whose commit is gone into the queue.
  nlohmann::json writtenJournal() const {
    auto written = testsupport::WrittenJournal(statePath("journal.json"));
    EXPECT_TRUE(written && *written) << (written ? "no journal" : written.error().message());
    if (!written || !*written) return nlohmann::json::object();
    return nlohmann::json::parse(EncodeJournal(**written));
  }

  std::unique_ptr<Client> newClient(ClientConfig cfg) {
    auto client = Client::New(std::move(cfg));
    EXPECT_TRUE(client) << client.error().message();
    return client ? std::move(*client) : nullptr;
  }
  std::unique_ptr<Client> newClient() { return newClient(config()); }

  static workercore::Registration registration(std::string workerID = "") {
    workercore::Registration registration;
    registration.Name = "laptop";
    registration.Host = "laptop.local";
    registration.Root = "/home/u";
    registration.RuntimeInfo = std::map<std::string, std::string>{{"runtime_id", "rt-1"}};
    registration.WorkerID = std::move(workerID);
    return registration;
  }

  std::vector<fakebackend::RecordedRequest> registrations() const {
    return server_->Log().Matching("POST", "/worker/register");
  }
  fakebackend::RegistrationState& backend() { return server_->State().Registrations(); }
  // Answers the next registration with a 200 and this body instead of the fake's own.
  void replyOnceToRegister(std::string body) {
    fakebackend::Fault fault;
    fault.Kind = fakebackend::FaultKind::Status;
    fault.Status = 200;
    fault.Body = std::move(body);
    server_->AddFault({"POST", "/worker/register"}, fault);
  }

  testsupport::TempDir dir_;
  mutable base::ManualClock clock_{std::chrono::system_clock::now()};
  std::unique_ptr<fakebackend::FakeBackendServer> server_;
};

}  // namespace workerhttp::testing_support
