// Turn boundaries against the fake backend's stateful boundaries: preparation from
// each state, input receipts chaining versions, and the journaled terminal receipt.
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "fw/secret/value.h"
#include "workercore/boundary_preparation.h"
#include "workercore/native_receipt.h"
#include "workercore/result.h"
#include "workerhttp/execution/boundary_wire.h"
#include "workerhttp/execution_test_support.h"

namespace {

using workerhttp::testing_support::boundaryInput;
using workerhttp::testing_support::ExecutionFixture;

constexpr char kBoundary[] = "/worker/sessions/s1/turn-boundaries/b1";

// Path of boundary b1 in session s1, with an optional step such as "/successor" appended.
std::string at(std::string_view step = {}) { return std::string(kBoundary) + std::string(step); }

// JSON of a boundary input for command id, with event "e-" + id, the given input sequence and
// session; a test passes another session to plant a foreign input.
nlohmann::json inputJSON(const std::string& id, std::int64_t seq, std::string session = "s1") {
  workercore::Command input = boundaryInput(id, "e-" + id, 1);
  input.SessionID = std::move(session);
  input.InputSeq = seq;
  return nlohmann::json::parse(input.ToJSON());
}

// A fake b1 in s1 at version 5 and epoch 2, whose input sequences 3, 7, 5 are out of order, with
// its inputs listed in that same order.
fakebackend::FakeBoundary boundary(std::string state) {
  fakebackend::FakeBoundary made;
  made.ID = "b1";
  made.SessionID = "s1";
  made.State = std::move(state);
  made.Version = 5;
  made.TurnEpoch = 2;
  made.InputSeqs = {3, 7, 5};
  made.Inputs = {inputJSON("c3", 3), inputJSON("c7", 7), inputJSON("c5", 5)};
  // Every state but results_persisted already holds a result receipt, so only that state makes the
  // worker send one.
  if (made.State != "results_persisted")
    made.ResultReceipt = {{"receipt_id", "r-1"},
                          {"provider", "codex"},
                          {"native_session_id", "native-1"},
                          {"context_revision", "rev-1"}};
  // States from successor_open on already carry a successor token and sealed sequence 7.
  if (made.State == "successor_open" || made.State == "inputs_progress" ||
      made.State == "inputs_accepted") {
    made.SuccessorTokenID = "token-1";
    made.SealedInputSeq = 7;
  }
  return made;
}

// A result with native session and context revision. An empty Result lacks them and is refused
// unless the backend's receipt supplies them.
workercore::Result turnResult() {
  workercore::Result result;
  result.Status = "idle";
  result.NativeSessionID = "native-1";
  result.ContextRevision = "rev-1";
  return result;
}

std::vector<workercore::Command> polled() {
  workercore::Command first = boundaryInput("c3", "e-c3", 1);
  // Only this polled command carries a capability, yet every prepared input is expected to carry
  // it too.
  first.SessionCapability = secret::NewValue("capability-1");
  return {first};
}

class BoundaryTest : public ExecutionFixture {
 protected:
  void SetUp() override {
    ExecutionFixture::SetUp();
    client_ = executionClient();
  }
  fakebackend::TurnBoundaryState& boundaries() { return server_->State().Boundaries(); }
  base::Result<workercore::BoundaryPreparation> prepare(
      const workercore::Result& result = turnResult()) {
    return client_->PrepareBoundary(ctx_, "codex", "b1", result, polled());
  }
  // Parsed bodies of every PUT to the step, in the order the fake logged them.
  std::vector<nlohmann::json> bodies(std::string_view step) {
    std::vector<nlohmann::json> all;
    for (const auto& request : server_->Log().Matching("PUT", at(step)))
      all.push_back(nlohmann::json::parse(request.Body));
    return all;
  }
  std::unique_ptr<workerhttp::Client> client_;
};

struct PrepareCase {
  const char* name;
  const char* state;
  std::vector<std::string> wantRequests;
  bool wantAccepted;
  const char* wantError;  // "" for success.
};

class PrepareBoundaryTest : public BoundaryTest,
                            public ::testing::WithParamInterface<PrepareCase> {};

// PrepareBoundary reads the boundary, then sends only the steps its state still lacks; a refused
// preparation journals nothing.
TEST_P(PrepareBoundaryTest, MovesForwardFromTheStateTheBackendReports) {
  const PrepareCase& c = GetParam();
  boundaries().Put(boundary(c.state));
  auto prepared = prepare();
  EXPECT_EQ(requests(), c.wantRequests);
  // An empty wantError marks a success case.
  if (*c.wantError != '\0') {
    ASSERT_FALSE(prepared);
    EXPECT_EQ(prepared.error().message(), c.wantError);
    EXPECT_TRUE(savedJournal().boundaries.empty());
    return;
  }
  ASSERT_TRUE(prepared) << prepared.error().message();
  EXPECT_EQ(prepared->InputsAccepted, c.wantAccepted);
  workerhttp::boundaryState recorded = savedJournal().boundaries.at("b1");
  EXPECT_EQ(recorded.SessionID, "s1");
  // The journal records the backend's version after the steps this preparation sent.
  EXPECT_EQ(recorded.Version, boundaries().Get("s1", "b1")->Version);
  if (c.wantAccepted) {
    EXPECT_TRUE(prepared->Commands.empty());
    return;
  }
  ASSERT_EQ(prepared->Commands.size(), 3u);
  // c7 in second place shows the inputs keep the backend's order (3, 7, 5), not sequence order.
  EXPECT_EQ(prepared->Commands[1].ID, "c7");
  for (const workercore::Command& input : prepared->Commands)
    EXPECT_EQ(input.SessionCapability.Reveal(), "capability-1");
  EXPECT_EQ(recorded.State, "successor_open");
}

// Each later state skips the steps already done. results_persisted needs receipt, successor and
// inputs, and result_context_confirmed skips the receipt. successor_open only reads the inputs and
// inputs_accepted only reads the boundary. inputs_progress has no open successor and is refused.
const PrepareCase kPrepareCases[] = {
    {"ResultsPersisted",
     "results_persisted",
     {"GET " + at(), "PUT " + at("/result-receipt"), "PUT " + at("/successor"),
      "GET " + at("/inputs")},
     false,
     ""},
    {"ResultContextConfirmed",
     "result_context_confirmed",
     {"GET " + at(), "PUT " + at("/successor"), "GET " + at("/inputs")},
     false,
     ""},
    {"SuccessorOpen", "successor_open", {"GET " + at(), "GET " + at("/inputs")}, false, ""},
    {"InputsAccepted", "inputs_accepted", {"GET " + at()}, true, ""},
    {"InputsProgress",
     "inputs_progress",
     {"GET " + at()},
     false,
     "turn boundary b1 did not open a successor (state \"inputs_progress\")"},
};

INSTANTIATE_TEST_SUITE_P(Table, PrepareBoundaryTest, ::testing::ValuesIn(kPrepareCases),
                         [](const auto& row) { return std::string(row.param.name); });

TEST_F(BoundaryTest, SuccessorSealsTheLargestInputSequenceOfTheNextEpoch) {
  boundaries().Put(boundary("result_context_confirmed"));
  ASSERT_TRUE(prepare());
  // From boundary("result_context_confirmed"), sealed_input_seq is the largest of 3, 7 and 5 and
  // the epoch is 2 + 1 = 3. expected_version is the boundary's 5, and the receipt id is the r-1
  // the boundary already holds.
  nlohmann::json successor = bodies("/successor").at(0);
  EXPECT_EQ(successor["sealed_input_seq"], 7);
  EXPECT_EQ(successor["successor_turn_epoch"], 3);
  EXPECT_EQ(successor["input_delivery_protocol"], 3);
  EXPECT_EQ(successor["expected_version"], 5);
  EXPECT_EQ(successor["result_receipt_id"], "r-1");
  EXPECT_EQ(successor["successor_token_id"], workerhttp::successorTokenID("b1", "rev-1"));

  fakebackend::FakeBoundary unsealed = boundary("result_context_confirmed");
  // With no input sequences there is nothing to seal, and preparation fails with this message.
  unsealed.InputSeqs.clear();
  boundaries().Put(unsealed);
  auto refused = prepare();
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message(), "turn boundary b1 is missing successor identity");
}

// The receipt the backend holds supplies the native context an empty result lacks,
// and its own receipt id is the one the successor names.
TEST_F(BoundaryTest, TheBackendsReceiptFillsTheContextAndWins) {
  fakebackend::FakeBoundary persisted = boundary("results_persisted");
  persisted.ResultReceipt = {{"receipt_id", "backend-receipt"},
                             {"provider", "codex"},
                             {"native_session_id", "native-9"},
                             {"context_revision", "rev-9"}};
  boundaries().Put(persisted);
  // With an empty Result, native-9 and rev-9 come from the backend's receipt, and the receipt sent
  // carries an id derived from b1 and them. The successor still names the backend's own
  // backend-receipt.
  ASSERT_TRUE(prepare(workercore::Result{}));
  nlohmann::json receipt = bodies("/result-receipt").at(0);
  EXPECT_EQ(receipt["native_session_id"], "native-9");
  EXPECT_EQ(receipt["context_revision"], "rev-9");
  EXPECT_EQ(receipt["receipt_id"], workerhttp::resultReceiptID("b1", "native-9", "rev-9"));
  EXPECT_EQ(receipt["provider"], "codex");
  EXPECT_EQ(receipt["result_event_ids"], nlohmann::json::array());
  EXPECT_EQ(bodies("/successor").at(0)["result_receipt_id"], "backend-receipt");
}

TEST_F(BoundaryTest, PreparationRefusals) {
  struct Case {
    const char* name;
    fakebackend::FakeBoundary boundary;
    workercore::Result result;
    const char* want;
  };
  fakebackend::FakeBoundary foreign = boundary("successor_open");
  // Replaces c7 with an input of session s2.
  foreign.Inputs[1] = inputJSON("c7", 7, "s2");
  fakebackend::FakeBoundary empty = boundary("successor_open");
  empty.Inputs.clear();
  fakebackend::FakeBoundary wrongVersion = boundary("successor_open");
  wrongVersion.Version = 0;
  const Case cases[] = {
      {"NoNativeContext", boundary("results_persisted"), workercore::Result{},
       "turn boundary preparation requires exact native context"},
      {"AnotherSessionsInput", foreign, turnResult(),
       "turn boundary b1 returned another session's input"},
      {"NoInputs", empty, turnResult(), "turn boundary b1 returned an invalid input snapshot"},
      {"VersionZero", wrongVersion, turnResult(), "turn boundary b1 returned an invalid snapshot"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    boundaries().Put(c.boundary);
    auto prepared = prepare(c.result);
    ASSERT_FALSE(prepared);
    EXPECT_EQ(prepared.error().message(), c.want);
  }
  // An empty command list is refused too; after every refusal here nothing was journaled.
  auto noCommands = client_->PrepareBoundary(ctx_, "codex", "b1", turnResult(), {});
  ASSERT_FALSE(noCommands);
  EXPECT_EQ(noCommands.error().message(), "turn boundary preparation requires commands");
  EXPECT_TRUE(savedJournal().boundaries.empty());
}

TEST_F(BoundaryTest, EachInputReceiptNamesTheVersionThePreviousLeft) {
  boundaries().Put(boundary("successor_open"));
  ASSERT_TRUE(prepare());
  std::vector<workercore::Command> inputs = {boundaryInput("c3", "e-c3", 1),
                                             boundaryInput("c7", "e-c7", 1),
                                             boundaryInput("c5", "e-c5", 1)};
  // " n7 " is sent trimmed as "n7". Each accepted receipt raises the version by one, so the
  // receipts name 5, 6 and 7 and the journal then holds 8.
  ASSERT_FALSE(client_->CommitBoundary(ctx_, "s1", "b1", inputs, {{"n3"}, {" n7 "}, {"n5"}}));
  std::vector<nlohmann::json> receipts = bodies("/input-receipt");
  ASSERT_EQ(receipts.size(), 3u);
  for (std::size_t i = 0; i < receipts.size(); ++i) {
    EXPECT_EQ(receipts[i]["expected_version"], 5 + static_cast<std::int64_t>(i));
    EXPECT_EQ(receipts[i]["phase"], "accepted");
    EXPECT_EQ(receipts[i]["delivery_id"], workerhttp::deliveryID("b1"));
    EXPECT_FALSE(receipts[i].contains("stop_reason"));
  }
  EXPECT_EQ(receipts[1]["native_receipt_id"], "n7");
  EXPECT_EQ(receipts[1]["native_request_id"], workerhttp::nativeRequestID("b1", "c7", "n7"));
  EXPECT_EQ(savedJournal().boundaries.at("b1").Version, 8);
  EXPECT_EQ(savedJournal().boundaries.at("b1").State, "inputs_progress");
}

TEST_F(BoundaryTest, AFailedReceiptLeavesTheEarlierOnesAndTheRecordedSnapshot) {
  boundaries().Put(boundary("successor_open"));
  ASSERT_TRUE(prepare());
  const workerhttp::JournalState before = savedJournal();
  // The fake refuses a receipt for a command that is no input of the boundary.
  std::vector<workercore::Command> inputs = {boundaryInput("c3", "e-c3", 1),
                                             boundaryInput("c9", "e-c9", 1),
                                             boundaryInput("c5", "e-c5", 1)};
  // c3 is accepted, c9 is refused with 422 and c5 is never sent. That leaves two bodies logged,
  // one receipt stored and the journal as it was before the commit.
  base::Error err = client_->CommitBoundary(ctx_, "s1", "b1", inputs, {{"n3"}, {"n9"}, {"n5"}});
  EXPECT_NE(err.message().find("422"), std::string::npos) << err.message();
  EXPECT_EQ(bodies("/input-receipt").size(), 2u);
  EXPECT_EQ(boundaries().Get("s1", "b1")->Receipts.size(), 1u);
  EXPECT_EQ(savedJournal(), before);

  // An identity of blanks is refused before anything is sent, so the logged count stays 2.
  base::Error blank =
      client_->CommitBoundary(ctx_, "s1", "b1", {boundaryInput("c3", "e-c3", 1)}, {{"  "}});
  EXPECT_EQ(blank.message(), "turn boundary b1 contains an empty receipt identity");
  EXPECT_EQ(bodies("/input-receipt").size(), 2u);
  // Three inputs with one receipt identity is a shape error.
  EXPECT_EQ(client_->CommitBoundary(ctx_, "s1", "b1", inputs, {{"n3"}}).message(),
            "turn boundary input receipt shape is invalid");
}

TEST_F(BoundaryTest, CommitAfterEveryInputWasAcceptedSendsNothing) {
  boundaries().Put(boundary("inputs_accepted"));
  ASSERT_FALSE(
      client_->CommitBoundary(ctx_, "s1", "b1", {boundaryInput("c3", "e-c3", 1)}, {{"n3"}}));
  // The boundary already reports inputs_accepted, so the boundary read is the only request.
  EXPECT_EQ(requests(), std::vector<std::string>{"GET " + at()});
}

struct FinishCase {
  const char* name;
  const char* state;  // The boundary when the receipt goes.
  std::optional<fakebackend::Fault> receiptFault;
  std::size_t wantReceiptsSent;
  bool wantKept;  // The staged terminal stays for the next replay.
};

class FinishBoundaryTest : public BoundaryTest, public ::testing::WithParamInterface<FinishCase> {};

TEST_P(FinishBoundaryTest, TheStagedReceiptIsKeptOnlyWhileItMayStillBeNeeded) {
  const FinishCase& c = GetParam();
  boundaries().Put(boundary(c.state));
  if (c.receiptFault) server_->AddFault({"PUT", at("/input-receipt")}, *c.receiptFault);
  // " end_turn " is trimmed: the staged terminal and its replay both carry "end_turn".
  base::Error err = client_->FinishBoundary(ctx_, "s1", "b1", boundaryInput("c3", "e-c3", 1),
                                            {"n3"}, " end_turn ");
  EXPECT_EQ(static_cast<bool>(err), c.receiptFault.has_value());
  EXPECT_EQ(bodies("/input-receipt").size(), c.wantReceiptsSent);
  const workerhttp::JournalState saved = savedJournal();
  // A 500 keeps the staged terminal for replay; an accepted receipt, an already accepted boundary
  // and a 404 all leave none.
  EXPECT_EQ(saved.pendingBoundaryTerminals.size(), c.wantKept ? 1u : 0u);
  if (!c.wantKept) return;

  // The replay sends the same receipt: same delivery and native request ids.
  const auto& [identity, terminal] = *saved.pendingBoundaryTerminals.begin();
  EXPECT_EQ(identity, workerhttp::boundaryTerminalIdentity("s1", "b1", "c3", "n3"));
  EXPECT_EQ(terminal.StopReason, "end_turn");
  // The staged command carries no capability.
  EXPECT_TRUE(terminal.Command.SessionCapability.Empty());
  // Replaying the staged terminal resends the receipt with the same delivery and native request
  // ids, now in the terminal phase, and on success removes it from the journal.
  ASSERT_FALSE(client_->flushBoundaryTerminal(ctx_, identity, terminal));
  std::vector<nlohmann::json> sent = bodies("/input-receipt");
  ASSERT_EQ(sent.size(), 2u);
  EXPECT_EQ(sent[1]["delivery_id"], sent[0]["delivery_id"]);
  EXPECT_EQ(sent[1]["native_request_id"], sent[0]["native_request_id"]);
  EXPECT_EQ(sent[1]["phase"], "terminal");
  EXPECT_EQ(sent[1]["stop_reason"], "end_turn");
  EXPECT_TRUE(savedJournal().pendingBoundaryTerminals.empty());
}

const FinishCase kFinishCases[] = {
    {"Accepted", "successor_open", std::nullopt, 1, false},
    {"AlreadyAccepted", "inputs_accepted", std::nullopt, 0, false},
    {"NotFoundDiscards", "successor_open", fakebackend::StatusFault(404, "", "gone"), 1, false},
    {"OutageKeeps", "successor_open", fakebackend::StatusFault(500, "", "down"), 1, true},
};

INSTANTIATE_TEST_SUITE_P(Table, FinishBoundaryTest, ::testing::ValuesIn(kFinishCases),
                         [](const auto& row) { return std::string(row.param.name); });

TEST_F(BoundaryTest, RepeatedFinishesShareOneStagedReceipt) {
  boundaries().Put(boundary("successor_open"));
  fakebackend::Fault down = fakebackend::StatusFault(500, "", "down");
  // Two failing receipts make both finishes fail; both stage under the identity built from s1, b1,
  // c3 and n3, leaving one entry.
  down.Times = 2;
  server_->AddFault({"PUT", at("/input-receipt")}, down);
  const workercore::Command input = boundaryInput("c3", "e-c3", 1);
  EXPECT_TRUE(client_->FinishBoundary(ctx_, "s1", "b1", input, {"n3"}, "end_turn"));
  EXPECT_TRUE(client_->FinishBoundary(ctx_, "s1", "b1", input, {"n3"}, "end_turn"));
  EXPECT_EQ(savedJournal().pendingBoundaryTerminals.size(), 1u);
  // A receipt identity of blanks is refused with its own message.
  EXPECT_EQ(client_->FinishBoundary(ctx_, "s1", "b1", input, {" "}, "end_turn").message(),
            "turn boundary b1 terminal receipt identity is incomplete");
}

}  // namespace
