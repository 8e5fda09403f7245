// Receive against the fake backend: one row per shape of polled commands, with the
// results, the requests sent and the journal left behind.
#include <functional>
#include <map>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "workercore/errors.h"
#include "workerhttp/execution/execution_claims.h"
#include "workerhttp/execution_test_support.h"

namespace {

using workercore::Command;
using workerhttp::testing_support::boundaryInput;
using workerhttp::testing_support::executionCommand;
using workerhttp::testing_support::ExecutionFixture;
using workerhttp::testing_support::kWorkerID;

// Expected log entries, written as "METHOD path" to match requests().
constexpr char kClaimE1[] = "POST /worker/session-executions/e1/claim";
constexpr char kReconcileE1[] = "POST /worker/session-executions/e1/reconcile-claim-unknown";
// Claim path shared by a cohort of boundary inputs in session s1 at boundary b1; one request
// claims every member.
constexpr char kCohortClaim[] =
    "POST /worker/sessions/s1/turn-boundaries/b1/session-executions/claim";

// Builds the reconcile line for any execution id; the cohort rows expect one such line per member,
// in command order.
std::string reconcile(const std::string& execution) {
  return "POST /worker/session-executions/" + execution + "/reconcile-claim-unknown";
}
// Builds the receipt line for a command id; rows expect it for commands that are receipted instead
// of claimed.
std::string receiptOf(const std::string& command) {
  return "POST /worker/commands/" + command + "/receipt";
}

// Returns a copy with one field overridden, so rows can build shapes that executionCommand and
// boundaryInput do not produce.
Command withRuntime(Command command, std::string runtimeID) {
  command.RuntimeID = std::move(runtimeID);
  return command;
}
Command inSession(Command command, std::string sessionID) {
  command.SessionID = std::move(sessionID);
  return command;
}

// Declared ahead so that ReceiveCase can hold callbacks that take the fixture.
class ReceiveShapeTest;

// One table row. Default member initializers let each row name only the fields it needs through
// designated initializers.
struct ReceiveCase {
  const char* name = "";
  std::vector<Command> commands{};
  // Runs first: earlier polls and scripted faults. Requests it causes are not counted.
  std::function<void(ReceiveShapeTest&)> before{};
  // Faults or reply edits for the Receive under test.
  std::function<void(ReceiveShapeTest&)> script{};
  const char* wantError = "";                       // "" for success.
  // Checked only when success is expected; each entry says whether the handle at that position
  // holds an execution.
  std::vector<bool> wantHandles{};                  // Present or absent, per entry.
  std::vector<std::string> wantRequests{};          // In order.
  // Only the listed command ids are checked; any others are ignored.
  std::map<std::string, std::string> wantStates{};  // Command id -> saved state ("" none).
};

class ReceiveShapeTest : public ExecutionFixture,
                         public ::testing::WithParamInterface<ReceiveCase> {
 public:
  // Seeds executions e1, e2 and e3 in session s1, tied to c1, c2 and c3, each at revision 1, the
  // revision most rows' commands expect.
  void SetUp() override {
    ExecutionFixture::SetUp();
    for (const char* n : {"1", "2", "3"})
      executions().Put(std::string("e") + n, "s1", std::string("c") + n, 1);
    client_ = executionClient();
    // An assertion in SetUp stops the test before any row runs without a client.
    ASSERT_TRUE(client_);
  }

  base::Result<std::vector<workercore::ExecutionHandle>> receive(
      const std::vector<Command>& commands) {
    return client_->Receive(ctx_, kWorkerID, commands);
  }
  void fault(const std::string& path, fakebackend::Fault fault) { failNext(path, fault); }
  // The message is always "refused", which is why error rows end with "backend returned NNN:
  // refused".
  void statusFault(const std::string& path, int status, std::string code) {
    failNext(path, fakebackend::StatusFault(status, code, "refused"));
  }
  // Rewrites the next cohort claim reply before it is sent, so rows can corrupt an otherwise valid
  // acknowledgement.
  void editCohortReply(std::function<void(nlohmann::json&)> edit) {
    executions().EditNextCohortReply(std::move(edit));
  }
  // Called between before and script, so that requests from earlier polls are not counted against
  // wantRequests.
  void clearLog() { server_->Log().Clear(); }

  std::unique_ptr<workerhttp::Client> client_;
};

// Builds a 200 reply that acknowledges a claim at the given revision. The ack row passes revision
// 1, equal to the command's expected revision; a real claim advances the revision, as 4 becoming 5
// shows below.
fakebackend::Fault acknowledgement(std::string id, std::int64_t revision) {
  fakebackend::Fault fault;
  fault.Status = 200;
  fault.Body = nlohmann::json{{"id", id}, {"revision", revision}, {"phase", "claimed"}}.dump();
  return fault;
}

// Three boundary inputs for e1 to e3 at revision 1, matching what SetUp seeded.
const std::vector<Command> kCohort = {boundaryInput("c1", "e1", 1), boundaryInput("c2", "e2", 1),
                                      boundaryInput("c3", "e3", 1)};
// After a bad cohort acknowledgement, all three members are reconciled and each ends in
// recovery_required.
const std::map<std::string, std::string> kCohortReconciled = {
    {"c1", "recovery_required"}, {"c2", "recovery_required"}, {"c3", "recovery_required"}};

const ReceiveCase kReceiveCases[] = {
    {.name = "EmptyListSendsNothing", .commands = {}, .wantError = ""},
    {.name = "CohortInputAwaitingDelivery",
     .commands = {boundaryInput("c1", "e1", 1), boundaryInput("c2", "e2", 0)},
     .wantError = "boundary inputs awaiting execution delivery"},
    {.name = "CohortOfMixedSessions",
     .commands = {boundaryInput("c1", "e1", 1), inSession(boundaryInput("c2", "e2", 1), "s2")},
     .wantError = "invalid SessionExecution cohort shape"},
    {.name = "CohortInputWithoutExecutionID",
     .commands = {boundaryInput("c1", "e1", 1), boundaryInput("c2", "", 1)},
     .wantError = "invalid SessionExecution cohort shape"},
    {.name = "IdentityWithoutRevisionIsReceipted",
     .commands = {executionCommand("c1", "e1", 0)},
     .wantError = "",
     .wantHandles = {false},
     .wantRequests = {receiptOf("c1")}},
    {.name = "CommandWithoutExecutionIsReceipted",
     .commands = {executionCommand("c1")},
     .wantError = "",
     .wantHandles = {false},
     .wantRequests = {receiptOf("c1")}},
    {.name = "ExactClaim",
     .commands = {executionCommand("c1", "e1", 1)},
     .wantError = "",
     .wantHandles = {true},
     .wantRequests = {kClaimE1},
     .wantStates = {{"c1", "claimed"}}},
    {.name = "PollClaimAdoptedWithoutRequest",
     .commands = {executionCommand("c1", "e1", 1, " claim-7 ")},
     .wantError = "",
     .wantHandles = {true},
     .wantStates = {{"c1", "claimed"}}},
    {.name = "PollClaimOfBlankClaimID",
     .commands = {executionCommand("c1", "e1", 1, " \t")},
     .wantError = "",
     .wantHandles = {false},
     .wantStates = {{"c1", ""}}},
    {.name = "PollClaimWithBlankRuntime",
     .commands = {withRuntime(executionCommand("c1", "e1", 1, "claim-7"), " ")},
     .wantError = "invalid Poll-claimed SessionExecution tuple",
     .wantStates = {{"c1", ""}}},
    {.name = "PollClaimReturnedAgain",
     .commands = {executionCommand("c1", "e1", 1, "claim-7")},
     .before =
         [](ReceiveShapeTest& t) {
           // The first Receive adopts claim-7 durably. Polling the same claim again is refused,
           // and the saved state stays claimed.
           ASSERT_TRUE(t.receive({executionCommand("c1", "e1", 1, "claim-7")}));
         },
     .wantError = "Poll claim is already durably adopted",
     .wantStates = {{"c1", "claimed"}}},
    {.name = "PollClaimChangedAfterAdoption",
     .commands = {executionCommand("c1", "e1", 2, "claim-7")},
     .before =
         [](ReceiveShapeTest& t) {
           // Adopts claim-7 at revision 1. The row then presents the same claim at revision 2,
           // which is refused as a change after adoption.
           ASSERT_TRUE(t.receive({executionCommand("c1", "e1", 1, "claim-7")}));
         },
     .wantError = "Poll claim changed after durable execution authority",
     .wantStates = {{"c1", "claimed"}}},
    {.name = "LiveExactClaimRedelivered",
     .commands = {executionCommand("c1", "e1", 1)},
     .before =
         [](ReceiveShapeTest& t) { ASSERT_TRUE(t.receive({executionCommand("c1", "e1", 1)})); },
     .wantError = "",
     .wantHandles = {true},
     .wantStates = {{"c1", "claimed"}}},
    {.name = "DurableEntryBlocksAnotherClaim",
     .commands = {executionCommand("c1", "e1", 1)},
     .before =
         [](ReceiveShapeTest& t) {
           // A 500 on the claim leaves its outcome unknown, so c1 is kept as recovery_required.
           t.statusFault("/worker/session-executions/e1/claim", 500, "");
           // The row's own Receive is then refused without sending anything, as its empty
           // wantRequests shows.
           ASSERT_FALSE(t.receive({executionCommand("c1", "e1", 1)}));
         },
     .wantError = "SessionExecution e1 already has durable or in-flight claim state",
     .wantStates = {{"c1", "recovery_required"}}},
    {.name = "TwoPlainCommandsAreReceiptedThenRefused",
     .commands = {executionCommand("c1", "e1", 1), executionCommand("c2", "e2", 1)},
     .wantError = "non-boundary execution claim must contain exactly one command",
     .wantRequests = {receiptOf("c1"), receiptOf("c2")}},
    {.name = "CapacityRefusalSendsFallbackReceipt",
     .commands = {executionCommand("c1", "e1", 1)},
     .script =
         [](ReceiveShapeTest& t) {
           // A 409 capacity refusal on an exact claim triggers a fallback receipt for c1. The
           // claim error is still returned, and no state is saved.
           t.statusFault("/worker/session-executions/e1/claim", 409, "cohort_capacity_exceeded");
         },
     .wantError = "POST /worker/session-executions/e1/claim: backend returned 409: refused",
     .wantRequests = {kClaimE1, receiptOf("c1")},
     .wantStates = {{"c1", ""}}},
    {.name = "AcknowledgementOfEqualRevision",
     .commands = {executionCommand("c1", "e1", 1)},
     .script =
         [](ReceiveShapeTest& t) {
           // The acknowledgement repeats revision 1 instead of advancing it. The client then sends
           // reconcile-claim-unknown for e1 and marks c1 recovery_required.
           t.fault("/worker/session-executions/e1/claim", acknowledgement("e1", 1));
         },
     .wantError = "SessionExecution e1 returned an invalid claim acknowledgement",
     .wantRequests = {kClaimE1, kReconcileE1},
     .wantStates = {{"c1", "recovery_required"}}},
    {.name = "CohortClaimed",
     .commands = kCohort,
     .wantError = "",
     .wantHandles = {true, true, true},
     .wantRequests = {kCohortClaim},
     .wantStates = {{"c1", "claimed"}, {"c2", "claimed"}, {"c3", "claimed"}}},
    {.name = "CohortAcknowledgedInAnotherOrder",
     .commands = kCohort,
     .script =
         [](ReceiveShapeTest& t) {
           // Reversing the executions array shows that members are matched by identity, not by
           // position; all three are still claimed.
           t.editCohortReply([](nlohmann::json& reply) {
             std::reverse(reply["executions"].begin(), reply["executions"].end());
           });
         },
     .wantError = "",
     .wantHandles = {true, true, true},
     .wantRequests = {kCohortClaim},
     .wantStates = {{"c1", "claimed"}, {"c2", "claimed"}, {"c3", "claimed"}}},
    {.name = "CohortAcknowledgementMissingMember",
     .commands = kCohort,
     .script =
         [](ReceiveShapeTest& t) {
           // With the third member dropped, the whole cohort is treated as unknown and e1, e2 and
           // e3 are each reconciled in order.
           t.editCohortReply([](nlohmann::json& reply) { reply["executions"].erase(2); });
         },
     .wantError = "SessionExecution cohort returned an invalid acknowledgement",
     .wantRequests = {kCohortClaim, reconcile("e1"), reconcile("e2"), reconcile("e3")},
     .wantStates = kCohortReconciled},
    {.name = "CohortAcknowledgementOfAnotherBoundary",
     .commands = kCohort,
     .script =
         [](ReceiveShapeTest& t) {
           // The reply names boundary b2, not the b1 that was claimed.
           t.editCohortReply([](nlohmann::json& reply) { reply["boundary_id"] = "b2"; });
         },
     .wantError = "SessionExecution cohort returned an invalid acknowledgement",
     .wantRequests = {kCohortClaim, reconcile("e1"), reconcile("e2"), reconcile("e3")},
     .wantStates = kCohortReconciled},
    {.name = "CohortMemberOfAnotherClaim",
     .commands = kCohort,
     .script =
         [](ReceiveShapeTest& t) {
           // Only c2 carries a foreign claim_id, and the error names it, yet all three members are
           // still reconciled.
           t.editCohortReply(
               [](nlohmann::json& reply) { reply["executions"][1]["claim_id"] = "someone-else"; });
         },
     .wantError = "SessionExecution cohort member c2 returned an invalid acknowledgement",
     .wantRequests = {kCohortClaim, reconcile("e1"), reconcile("e2"), reconcile("e3")},
     .wantStates = kCohortReconciled},
    {.name = "CohortRefusedDefinitively",
     .commands = kCohort,
     .script =
         [](ReceiveShapeTest& t) {
           // A 422 preclaim rejection is definitive: no reconcile and no receipt follow, and no
           // member keeps a saved state. By contrast, a 409 on an exact claim sends a fallback
           // receipt.
           t.statusFault("/worker/sessions/s1/turn-boundaries/b1/session-executions/claim", 422,
                         "session_execution_preclaim_rejected");
         },
     .wantError = "POST /worker/sessions/s1/turn-boundaries/b1/session-executions/claim: backend "
                  "returned 422: refused",
     .wantRequests = {kCohortClaim},
     .wantStates = {{"c1", ""}, {"c2", ""}, {"c3", ""}}},
};

// Runs before, clears the log, applies script, then calls Receive once. It then checks the result,
// the exact request sequence and the listed saved states.
TEST_P(ReceiveShapeTest, Shape) {
  const ReceiveCase& c = GetParam();
  if (c.before) c.before(*this);
  clearLog();
  if (c.script) c.script(*this);
  auto handles = receive(c.commands);
  // An empty wantError means the row expects success.
  if (*c.wantError != '\0') {
    ASSERT_FALSE(handles);
    EXPECT_EQ(handles.error().message(), c.wantError);
  } else {
    ASSERT_TRUE(handles) << handles.error().message();
    std::vector<bool> present;
    // A handle is empty for a command that was only receipted, or whose blank poll claim was left
    // alone.
    for (const auto& handle : *handles) present.push_back(handle.has_value());
    EXPECT_EQ(present, c.wantHandles);
  }
  EXPECT_EQ(requests(), c.wantRequests);
  for (const auto& [command, state] : c.wantStates)
    EXPECT_EQ(savedState(command), state) << command;
}

// Each row's name becomes its test name, so names must be unique and valid as identifiers.
INSTANTIATE_TEST_SUITE_P(Table, ReceiveShapeTest, ::testing::ValuesIn(kReceiveCases),
                         [](const auto& row) { return std::string(row.param.name); });

// Plain fixture for tests that seed executions themselves or need more than one Receive.
class ReceiveTest : public ExecutionFixture {};

// Seeded and expected at revision 4, the claim is acknowledged at revision 5. The client generates
// a 32-character lowercase hex claim id and sends it in the claim body, along with the expected
// revision of 4.
TEST_F(ReceiveTest, ClaimedExecutionCarriesTheCommandAndAcknowledgedRevision) {
  executions().Put("e1", "s1", "c1", 4);
  auto client = executionClient();
  auto handles = client->Receive(ctx_, kWorkerID, {executionCommand("c1", "e1", 4)});
  ASSERT_TRUE(handles) << handles.error().message();
  const workercore::Execution& execution = *handles->at(0);
  EXPECT_EQ(execution.ID, "e1");
  EXPECT_EQ(execution.WorkerID, kWorkerID);
  EXPECT_EQ(execution.SessionID, "s1");
  EXPECT_EQ(execution.CommandID, "c1");
  EXPECT_EQ(execution.RuntimeID, "rt-1");
  EXPECT_EQ(execution.RouteGeneration, 1);
  EXPECT_EQ(execution.Revision, 5);
  EXPECT_EQ(execution.ClaimID.size(), 32u);
  EXPECT_EQ(execution.ClaimID.find_first_not_of("0123456789abcdef"), std::string::npos);
  auto claim = server_->Log().Matching("POST", "/worker/session-executions/e1/claim");
  ASSERT_EQ(claim.size(), 1u);
  EXPECT_EQ(nlohmann::json::parse(claim[0].Body), (nlohmann::json{{"worker_id", kWorkerID},
                                                                  {"session_id", "s1"},
                                                                  {"command_id", "c1"},
                                                                  {"runtime_id", "rt-1"},
                                                                  {"route_generation", 1},
                                                                  {"claim_id", execution.ClaimID},
                                                                  {"expected_revision", 4}}));
}

// The poll claim " claim-7\n" is adopted as "claim-7". The revision stays at 3 because no claim
// request, and so no acknowledgement, takes place.
TEST_F(ReceiveTest, AdoptedPollClaimKeepsTheTrimmedClaimID) {
  auto client = executionClient();
  auto handles = client->Receive(ctx_, kWorkerID, {executionCommand("c1", "e1", 3, " claim-7\n")});
  ASSERT_TRUE(handles) << handles.error().message();
  EXPECT_EQ(handles->at(0)->ClaimID, "claim-7");
  EXPECT_EQ(handles->at(0)->Revision, 3);
  // A repeated poll of the same claim fails with ErrPollClaimAlreadyAdopted, which base::Is
  // matches by identity, not by message.
  EXPECT_TRUE(base::Is(
      client->Receive(ctx_, kWorkerID, {executionCommand("c1", "e1", 3, "claim-7")}).error(),
      workerhttp::ErrPollClaimAlreadyAdopted));
}

// The second receipt for c0, sent three seconds later, is byte-for-byte the first one,
// worker_state_seq 1 included; advancing the clock shows time does not alter it.
TEST_F(ReceiveTest, ReceiptRepeatsItsFirstSequenceUntilTheCommandIsForgotten) {
  executions().Put("e1", "s1", "c1", 1);
  auto client = executionClient();
  const Command stop = executionCommand("c0");
  ASSERT_TRUE(client->Receive(ctx_, kWorkerID, {stop}));
  clock_.Advance(std::chrono::seconds(3));
  ASSERT_TRUE(client->Receive(ctx_, kWorkerID, {stop}));
  auto receipts = executions().Receipts("c0");
  ASSERT_EQ(receipts.size(), 2u);
  EXPECT_EQ(receipts[0], receipts[1]);
  EXPECT_EQ(receipts[0]["worker_state_seq"], 1);
  EXPECT_EQ(receipts[0]["receipt_state"], "received");

  // A definitive refusal forgets c1 entirely; its fallback receipt takes the next
  // sequence of the session.
  server_->AddFault({"POST", "/worker/session-executions/e1/claim"},
                    fakebackend::StatusFault(422, "session_execution_preclaim_rejected", "no"));
  // The 422 refusal fails this Receive, and c1's fallback receipt takes sequence 2, the next value
  // after c0's 1.
  ASSERT_FALSE(client->Receive(ctx_, kWorkerID, {executionCommand("c1", "e1", 1)}));
  auto fallback = executions().Receipts("c1");
  ASSERT_EQ(fallback.size(), 1u);
  EXPECT_EQ(fallback[0]["worker_state_seq"], 2);
}

// When both the 409 claim and its fallback receipt fail, the error joins the two messages: first
// the claim, then the receipt.
TEST_F(ReceiveTest, FallbackReceiptFailureNamesBoth) {
  auto client = executionClient();
  server_->AddFault({"POST", "/worker/session-executions/e1/claim"},
                    fakebackend::StatusFault(409, "cohort_capacity_exceeded", "full"));
  server_->AddFault({"POST", "/worker/commands/c1/receipt"},
                    fakebackend::StatusFault(500, "", "down"));
  auto handles = client->Receive(ctx_, kWorkerID, {executionCommand("c1", "e1", 1)});
  ASSERT_FALSE(handles);
  EXPECT_EQ(handles.error().message(),
            "exact execution claim rejected (POST /worker/session-executions/e1/claim: backend "
            "returned 409: full); record fallback transport receipt: POST /worker/commands/c1/"
            "receipt: backend returned 500: down");
}

}  // namespace
