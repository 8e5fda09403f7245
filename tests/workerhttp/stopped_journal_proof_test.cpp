// The stopped journal's ownership proof against the fake backend: owners read back
// and saved, the backend's confirmation of executions, sessions and turn boundaries,
// and the two session-owner conflicts it tolerates.
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "workercore/report.h"
#include "workerhttp/execution/stopped_journal_proof.h"
#include "workerhttp/stopped_source_test_support.h"

namespace workerhttp {
namespace {

using nlohmann::json;

// Detail text of each state_conflict envelope that conflictOnSession injects; the tests check only
// the start of the resulting error, never this text.
constexpr char kConflictDetail[] = "worker state snapshot is unavailable";

// Fixture that seeds the fake backend with claims, session owners and faults, then runs one
// ownership proof per prove call and counts the GET requests that proof made.
class StoppedJournalProofTest : public testing_support::StoppedSourceFixture {
 protected:
  // Execution id of command commandID, claimed by the source at generation 1 (revision 2).
  void claimAtBackend(const std::string& executionID, const std::string& commandID,
                      const std::string& session = "s1") {
    // The execution starts unclaimed at the backend; the claim below at expected_revision 1 moves
    // it to revision 2 under worker-1, rt-1 and generation 1.
    server_->State().Executions().Put(executionID, session, commandID);
    json claim = {{"claim_id", "claim-" + commandID},
                  {"expected_revision", 1},
                  {"worker_id", "worker-1"},
                  {"runtime_id", "rt-1"},
                  {"route_generation", 1}};
    // The claim must succeed, or no later record at revision 2 would match the backend.
    ASSERT_EQ(server_->State().Executions().Transition(executionID, "claim", claim.dump()).Status,
              200);
  }
  // A journal record of that claim; exact when it names the source's owner.
  static journalExecution record(const std::string& executionID, const std::string& commandID,
                                 bool exact, const std::string& session = "s1") {
    workercore::Execution execution;
    execution.ID = executionID;
    execution.SessionID = session;
    execution.CommandID = commandID;
    execution.ClaimID = "claim-" + commandID;
    // Revision 2 is what the claim at expected_revision 1 leaves at the backend, so an unchanged
    // record matches it.
    execution.Revision = 2;
    // A record that is not exact keeps its owner fields at their defaults; the first test shows
    // that the proof then reads the owner back from the backend and saves it into the journal.
    if (exact) {
      execution.WorkerID = "worker-1";
      execution.RuntimeID = "rt-1";
      execution.RouteGeneration = 1;
    }
    return {.Execution = execution, .State = "running"};
  }
  static boundaryState boundary(const std::string& id, const std::string& session,
                                std::int64_t version) {
    // Every journaled boundary is in state results_persisted; the tests vary only id, session and
    // version.
    return {.ID = id, .SessionID = session, .State = "results_persisted", .Version = version};
  }
  void ownSession(const std::string& session, const std::string& activeBoundary = "") {
    // The owner matches the source claimed in claimAtBackend: worker-1, rt-1, generation 1.
    server_->State().Handoffs().PutSessionOwner(session, "worker-1", "rt-1", 1, activeBoundary);
  }
  void conflictOnSession(const std::string& session, const std::string& owner) {
    json envelope = {{"code", "state_conflict"}, {"detail", kConflictDetail}};
    // An empty owner leaves session_owner out of the envelope, which is the historical conflict;
    // same_pc names the other tolerated one.
    if (!owner.empty()) envelope["session_owner"] = owner;
    fakebackend::Fault fault;
    fault.Status = 409;
    fault.Body = envelope.dump();
    // Only this session's state read fails, and the tests add the fault again before each proof
    // that should meet it.
    server_->AddFault({"GET", "/worker/sessions/" + session + "/state"}, fault);
  }
  base::Error prove(const JournalState& journal) {
    // The journal is written first so that the reconciler opens it.
    writeJournal(journal);
    std::unique_ptr<Client> client = reconciler();
    // A client that fails to open becomes an error, so the test sees a failed proof instead of
    // dereferencing null.
    if (!client) return base::New("no reconciler");
    // Clearing after the open drops the reconciler's own startup requests, so reads() counts only
    // what the proof asked for.
    server_->Log().Clear();
    return client->validateStoppedSourceJournal(ctx_, source());
  }
  std::size_t reads(const std::string& path) const {
    // Counts GET requests to exactly this path since the last log clear in prove.
    return server_->Log().Matching("GET", path).size();
  }
};

TEST_F(StoppedJournalProofTest, AnExecutionWithoutOwnerIsReadBackAndSaved) {
  claimAtBackend("e1", "c1");
  ownSession("s1");
  JournalState journal;
  journal.journalExecutions["c1"] = record("e1", "c1", /*exact=*/false);
  ASSERT_FALSE(prove(journal));
  auto read = server_->Log().Matching("GET", "/worker/session-executions/e1");
  ASSERT_EQ(read.size(), 1u);
  // The source identity rides in the query with its keys in alphabetical order; route_generation
  // is the claim's 1.
  EXPECT_EQ(read[0].Query,
            "command_id=c1&route_generation=1&runtime_id=rt-1&session_id=s1&worker_id=worker-1");
  // The session state read carries route_generation=0, unlike the execution read.
  EXPECT_EQ(server_->Log().Matching("GET", "/worker/sessions/s1/state")[0].Query,
            "route_generation=0&runtime_id=rt-1&worker_id=worker-1");
  // The proof wrote the backend's owner into the saved journal.
  const workercore::Execution saved = savedJournal().journalExecutions.at("c1").Execution;
  EXPECT_EQ(saved.WorkerID, "worker-1");
  EXPECT_EQ(saved.RuntimeID, "rt-1");
  EXPECT_EQ(saved.RouteGeneration, 1);
}

// The backend holds e1 at revision 2 with claim-c1; each case changes one field of an inexact
// record and states the expected error and how many times e1 is read.
TEST_F(StoppedJournalProofTest, TheBackendMustConfirmTheExecutionItRecordsForTheSource) {
  const struct {
    const char* name;
    std::function<void(journalExecution&)> change;
    std::string wantError;  // Empty: proven.
    std::size_t wantReads;
  } cases[] = {
      {"RevisionBehindTheJournal", [](auto& r) { r.Execution.Revision = 3; },
       "stopped Worker journal execution has no exact backend source owner", 1},
      {"RevisionAheadOfTheJournal", [](auto& r) { r.Execution.Revision = 1; }, "", 1},
      {"AnotherClaim", [](auto& r) { r.Execution.ClaimID = "claim-x"; },
       "stopped Worker journal execution has no exact backend source owner", 1},
      {"AnotherRuntimeIsRefusedUnread", [](auto& r) { r.Execution.RuntimeID = "rt-2"; },
       "stopped Worker journal execution owner does not match the exact source", 0},
  };
  // Backend state is set once, and prove clears the log, so each case's read count is its own.
  claimAtBackend("e1", "c1");
  ownSession("s1");
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    JournalState journal;
    journal.journalExecutions["c1"] = record("e1", "c1", /*exact=*/false);
    // The change goes to the stored entry by reference, so the changed record is the one written.
    c.change(journal.journalExecutions["c1"]);
    base::Error err = prove(journal);
    EXPECT_EQ(err.message(), c.wantError);
    EXPECT_EQ(reads("/worker/session-executions/e1"), c.wantReads);
  }
}

// s2 has no exact owner at the backend, only the injected same_pc conflict.
TEST_F(StoppedJournalProofTest, ASamePCConflictPassesOverASessionWithoutWork) {
  conflictOnSession("s2", "same_pc");
  JournalState journal;
  journal.eventCursors["s2"] = {.LogEpoch = 1, .NextSeq = 4};
  // A session with only an event cursor and no pending work passes despite the conflict.
  EXPECT_FALSE(prove(journal));

  // Re-added for the second proof.
  conflictOnSession("s2", "same_pc");
  workercore::Report report;
  report.SessionID = "s2";
  report.CommandID = "c1";
  report.Status = "running";
  journal.pendingReports = {{.Sequence = 1, .Report = report}};
  // With a report for s2 pending, the same conflict becomes the proof's error.
  base::Error err = prove(journal);
  EXPECT_TRUE(
      err.message().starts_with("read exact stopped Worker Session owner s2: GET "
                                "/worker/sessions/s2/state: backend returned 409"))
      << err.message();
}

// Two exact claims on s2 at the backend, and a conflict that names no owner.
TEST_F(StoppedJournalProofTest, AHistoricalConflictIsSettledByTheSessionsExactExecutions) {
  claimAtBackend("e1", "c1", "s2");
  claimAtBackend("e2", "c2", "s2");
  JournalState journal;
  journal.journalExecutions["c1"] = record("e1", "c1", /*exact=*/true, "s2");
  journal.journalExecutions["c2"] = record("e2", "c2", /*exact=*/true, "s2");
  conflictOnSession("s2", "");
  // Each exact execution of s2 is read once, and that settles the ownerless conflict.
  EXPECT_FALSE(prove(journal));
  EXPECT_EQ(reads("/worker/session-executions/e1"), 1u);
  EXPECT_EQ(reads("/worker/session-executions/e2"), 1u);

  conflictOnSession("s2", "");
  journalSessionEvent event;
  event.SendAfter = 1;
  event.Sequence = 1;
  event.SessionID = "s2";
  event.BatchID = "batch-1";
  event.SessionSeq = 1;
  workercore::SessionEvent body;
  body.Actor = "assistant";
  body.Type = "assistant_message";
  body.Text = "hi";
  event.Event = encodedSessionEvent(body);
  // A pending session event for s2 makes the same conflict fail the proof.
  journal.pendingSessionEvents = {event};
  base::Error err = prove(journal);
  EXPECT_TRUE(err.message().starts_with("read exact stopped Worker Session owner s2: "))
      << err.message();
  // The failure comes without reading e1.
  EXPECT_EQ(reads("/worker/session-executions/e1"), 0u);
}

TEST_F(StoppedJournalProofTest, TheSessionOwnerMustStillBeTheSource) {
  // A different worker and a negative generation both read as an owner change; generation 2 is
  // reported as a route generation change instead.
  const struct {
    const char* name;
    std::string worker;
    std::int64_t generation;
    std::string wantError;
  } cases[] = {
      {"AnotherWorker", "worker-2", 1, "stopped Worker journal Session owner changed"},
      {"NegativeGeneration", "worker-1", -1, "stopped Worker journal Session owner changed"},
      {"AnotherGeneration", "worker-1", 2,
       "stopped Worker journal Session route generation changed"},
  };
  // One exact record for s1 ties the proof to s1's session owner.
  JournalState journal;
  journal.journalExecutions["c1"] = record("e1", "c1", /*exact=*/true);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case overwrites s1's owner with one changed field; the runtime stays rt-1 and no active
    // boundary is set.
    server_->State().Handoffs().PutSessionOwner("s1", c.worker, "rt-1", c.generation);
    EXPECT_EQ(prove(journal).message(), c.wantError);
  }
}

// The backend holds boundary b1 of s1 at version 2, and s1's owner names b1 as its active
// boundary.
TEST_F(StoppedJournalProofTest, TurnBoundariesNeedOneOwnerAndTheBackendsVersion) {
  fakebackend::FakeBoundary atBackend;
  atBackend.ID = "b1";
  atBackend.SessionID = "s1";
  atBackend.Version = 2;
  server_->State().Boundaries().Put(atBackend);
  ownSession("s1", "b1");
  // Cases: b1 owned by its journaled session, b1 with no session but reached through s1's active
  // boundary, an unknown b9, and b1 journaled at an older version than the backend's.
  const struct {
    const char* name;
    boundaryState journaled;
    bool sessionInJournal;
    std::string wantError;
  } cases[] = {
      {"OwnedByTheJournal", boundary("b1", "s1", 2), false, ""},
      {"OwnedThroughTheActiveBoundary", boundary("b1", "", 2), true, ""},
      {"NobodyOwnsIt", boundary("b9", "", 1), false,
       "stopped Worker journal turn boundary b9 has no exact Session owner; manual recovery is "
       "required"},
      {"VersionMovedOn", boundary("b1", "s1", 1), false,
       "stopped Worker journal turn boundary changed"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    JournalState journal;
    journal.boundaries[c.journaled.ID] = c.journaled;
    // Putting s1 in the journal's sequences lets s1's owner, whose active boundary is b1, claim
    // the sessionless b1.
    if (c.sessionInJournal) journal.sequences["s1"] = 3;
    EXPECT_EQ(prove(journal).message(), c.wantError);
  }
}

// With no boundaries journaled, the proof reads s1's state once and asks nothing of the turn
// boundary endpoints.
TEST_F(StoppedJournalProofTest, AJournalWithoutBoundariesReadsNone) {
  ownSession("s1");
  JournalState journal;
  journal.journalExecutions["c1"] = record("e1", "c1", /*exact=*/true);
  EXPECT_FALSE(prove(journal));
  EXPECT_EQ(reads("/worker/sessions/s1/state"), 1u);
  EXPECT_EQ(countRequests("/turn-boundaries/"), 0u);
}

// RecordSession trims its input and returns the trimmed id; generation 0 is accepted without
// replacing the recorded 2, generation 3 conflicts, and a blank id is refused.
TEST(StoppedJournalOwnersTest, SessionsAreTrimmedAndKeepOneRouteGeneration) {
  stoppedJournalOwners owners;
  EXPECT_EQ(owners.RecordSession(" s1 ", 2).value_or(""), "s1");
  EXPECT_TRUE(owners.RecordSession("s1", 0));
  EXPECT_EQ(owners.RecordSession("s1", 3).error().message(),
            "stopped Worker journal contains conflicting Session route generations");
  EXPECT_EQ(owners.RecordSession("  ", 1).error().message(),
            "stopped Worker journal contains an empty Session owner");
  // The map holds s1 at its first generation, 2; the zero call and the refused calls left it
  // unchanged.
  EXPECT_EQ(owners.RouteGenerations, (std::map<std::string, std::int64_t>{{"s1", 2}}));
}

}  // namespace
}  // namespace workerhttp
