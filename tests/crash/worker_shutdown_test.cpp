// The real worker, managed, stopped by SIGTERM while the backend holds one of its
// requests: it ends within its shutdown grace whatever the backend does, and the next
// start delivers what the stop abandoned, from the journal.
#include <signal.h>

#include <chrono>
#include <optional>
#include <string>

#include "crash/managed_worker_test_support.h"

namespace {

using nlohmann::json;

// A request the fake backend holds until the test ends: it never answers in time.
fakebackend::Fault held() {
  fakebackend::Fault fault;
  fault.Kind = fakebackend::FaultKind::Delay;
  fault.Delay = std::chrono::minutes(10);
  return fault;
}

class WorkerShutdownTest : public crashtest::ManagedWorkerTest {};

TEST_F(WorkerShutdownTest, AHeldStartReportHoldsNeitherTheStopNorIsLost) {
  const std::string reports = "/worker/sessions/" + std::string(crashtest::kSession) + "/output";
  backend_->AddFault({"POST", reports}, held());
  auto worker = startWorker();
  ASSERT_TRUE(waitFor("GET", "/worker/poll", 1)) << worker->Errors();
  offerStart();
  ASSERT_TRUE(waitFor("POST", reports, 1)) << worker->Errors();

  worker->Signal(SIGTERM);
  // Each held request would otherwise keep the worker for its own 45 s limit; this
  // bound is a way out of a hung test, far past the grace of the stop.
  std::optional<int> exited = worker->WaitFor(std::chrono::seconds(40));
  ASSERT_TRUE(exited) << "the worker did not end after SIGTERM";
  EXPECT_EQ(*exited, 1);
  std::string errors = worker->Errors();
  EXPECT_TRUE(errors.ends_with("\nquorbel-worker: context canceled\n")) << errors;

  // The report was journaled before it was sent: the next start sends it again.
  auto again = startWorker();
  ASSERT_TRUE(waitFor("POST", reports, 2)) << again->Errors();
  json replayed = json::parse(backend_->Log().Matching("POST", reports).at(1).Body);
  EXPECT_EQ(replayed["command_id"], "c1");
  EXPECT_EQ(replayed["status"], "running");
  bool prompted = false;
  for (const json& event : backend_->State().Events().Events(crashtest::kSession))
    prompted = prompted || (event.value("event_type", "") == "user_message" &&
                            event.value("text", "") == "question");
  EXPECT_TRUE(prompted);
  again->Signal(SIGTERM);
  EXPECT_EQ(again->Wait(), 1);
}

}  // namespace
