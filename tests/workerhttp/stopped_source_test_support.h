// Shared set-up of the stopped-source tests: a worker registered with the fake
// backend and then stopped, leaving its identity, credential and a journal in a
// private Manager state directory, and a handoff that names it.
#pragma once

#include <sys/stat.h>

#include <memory>
#include <string>
#include <string_view>

#include <gtest/gtest.h>

#include "base/system/hash.h"
#include "support/files.h"
#include "workerhttp/client_test_support.h"
#include "workerhttp/execution/stopped_source.h"
#include "workerhttp/journal/journal.h"
#include "workerhttp/journal/journal_decode.h"
#include "workerhttp/journal/journal_state.h"
#include "workerhttp/stopped_source_reconciler.h"

namespace workerhttp::testing_support {

class StoppedSourceFixture : public ClientFixture {
 protected:
  void SetUp() override {
    ClientFixture::SetUp();
    ASSERT_EQ(::mkdir(stateDir().c_str(), 0700), 0);
    {
      std::unique_ptr<Client> source = newClient();
      ASSERT_TRUE(source);
      auto worker = source->Register(ctx_, registration());
      ASSERT_TRUE(worker) << worker.error().message();
      ASSERT_EQ(*worker, "worker-1");
    }
    writeJournal({});
    server_->State().Handoffs().PutHandoff("handoff-1", "worker-1");
    server_->Log().Clear();
  }

  std::string stateDir() const { return (dir_.path() / "state").string(); }

  // Replaces the stopped worker's journal file with this state.
  void writeJournal(const JournalState& state) const {
    testsupport::WriteFileText(statePath("journal.json"), EncodeJournal(state));
    ASSERT_EQ(::chmod(statePath("journal.json").c_str(), 0600), 0);
  }
  JournalState savedJournal() const {
    auto state = Journal::ReadSaved(statePath("journal.json"));
    EXPECT_TRUE(state) << state.error().message();
    return state ? *state : JournalState{};
  }

  StoppedSource source() const {
    return {.ManagerStateDir = stateDir(),
            .WorkerID = "worker-1",
            .RuntimeID = "rt-1",
            .HandoffID = "handoff-1",
            .ManagerInstanceID = "manager-1",
            .CapabilityID = "capability-id-1",
            .Capability = "capability-1",
            .ExpectedGeneration = 1,
            .IdempotencyKey = "idempotency-1",
            .SourcePID = 4242,
            .SourcePIDStartTime = "ps:Sun Dec 13 05:00:00 2026",
            .SourceStopProofSHA256 = base::SHA256Hex("stop proof"),
            .ReceiptPath = statePath("update-cutover-tr-1.json"),
            .TransitionID = "tr-1",
            .ManifestSHA256 = base::SHA256Hex("manifest")};
  }
  StoppedSourceConfig stoppedConfig() const { return {.Client = config(), .Source = source()}; }

  base::Result<std::unique_ptr<Client>> reconciler(StoppedSourceConfig cfg) {
    return NewStoppedSourceReconciler(ctx_, std::move(cfg));
  }
  std::unique_ptr<Client> reconciler() {
    auto client = reconciler(stoppedConfig());
    EXPECT_TRUE(client) << client.error().message();
    return client ? std::move(*client) : nullptr;
  }

  // How many requests the fake received whose path contains `part`. Tests count the
  // routes they care about: a client of another test process may reach a port this
  // fake reuses.
  std::size_t countRequests(std::string_view part) const {
    std::size_t count = 0;
    for (const auto& request : server_->Log().All())
      if (request.Path.find(part) != std::string::npos) ++count;
    return count;
  }

  base::Context ctx_ = base::Context::Background();
};

}  // namespace workerhttp::testing_support
