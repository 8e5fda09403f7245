// The stopped-source reconciliation against the fake backend and real files: the
// source's identity and state paths, the handoff's reporting credential, the flush
// with its facts and the cut-over receipt beside the journal.
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <functional>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "base/json/reader.h"
#include "base/system/hash.h"
#include "support/fake_backend/registration_state.h"
#include "support/json_round_trip.h"
#include "workercore/report.h"
#include "workerhttp/execution/stopped_source_wire.h"
#include "workerhttp/identity/jwt.h"
#include "workerhttp/identity/polling_credential.h"
#include "workerhttp/stopped_source_test_support.h"

namespace workerhttp {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;

// Fixture for reconciling a stopped source from its state files; the public using declarations let
// the free lambdas of the path table reach the fixture's directory, state paths and client
// factory.
class StoppedSourceTest : public testing_support::StoppedSourceFixture {
 public:
  // For the path table's arrangements.
  using StoppedSourceFixture::dir_;
  using StoppedSourceFixture::newClient;
  using StoppedSourceFixture::stateDir;
  using StoppedSourceFixture::statePath;
  // Set by the lock case to a second client that keeps the journal open while the reconciler tries
  // to open it.
  std::unique_ptr<Client> running_;  // A worker still holding the journal.

 protected:
  // The receipt lives where the source configuration says; the path cases require it to be a file
  // directly in the state directory.
  std::string receiptPath() const { return source().ReceiptPath; }
  // A report of the source waiting in the journal for session.
  static journalReport queuedReport(std::uint64_t sequence, const std::string& session) {
    workercore::Report report;
    report.SessionID = session;
    report.CommandID = "c" + std::to_string(sequence);
    report.Status = "running";
    // The owner fields match the source, so the proof accepts the report unless a test changes
    // them; CommandID follows the sequence, 2 giving c2.
    report.WorkerID = "worker-1";
    report.RuntimeID = "rt-1";
    report.RouteGeneration = 1;
    return {.Sequence = sequence, .Report = report};
  }
  void ownSession(const std::string& session) {
    // Generation 1 and no active boundary, matching the source's identity.
    server_->State().Handoffs().PutSessionOwner(session, "worker-1", "rt-1", 1);
  }
  static constexpr std::int64_t kLargeJournalEvents = 4000;  // About 1 KiB each.
  // Tens of megabytes of events of session s1, all due.
  static JournalState largeJournal() {
    JournalState journal;
    // LogEpoch 0 and NextSeq 4001, one past the last SessionSeq queued below.
    journal.eventCursors["s1"] = eventCursor{0, kLargeJournalEvents + 1};
    workercore::SessionEvent body;
    body.Actor = "assistant";
    body.Type = "assistant_message";
    body.EventAt = "2026-12-14T10:35:22.123456789Z";
    // A thousand-character text gives each event its rough kilobyte.
    body.Text = std::string(1000, 'a');
    for (std::int64_t seq = 1; seq <= kLargeJournalEvents; ++seq) {
      // Each event is due at once (SendAfter 1) and has its own batch id and session sequence,
      // running from 1 to 4000.
      journalSessionEvent queued{.SendAfter = 1,
                                 .Sequence = static_cast<std::uint64_t>(seq),
                                 .SessionID = "s1",
                                 .BatchID = "worker-" + std::to_string(seq),
                                 .SessionSeq = seq,
                                 .Event = encodedSessionEvent(body)};
      journal.pendingSessionEvents.Append(std::move(queued));
    }
    // The journal's event sequence equals the highest Sequence queued.
    journal.eventSequence = kLargeJournalEvents;
    return journal;
  }
  StoppedSourceReconciliation reconcileOnce() {
    // Each call opens a fresh reconciler, as a new run of the transition would; a failed open
    // becomes the Failure with empty facts.
    std::unique_ptr<Client> client = reconciler();
    if (!client) return {.Failure = base::New("no reconciler")};
    return client->ReconcileStoppedSource(ctx_, source());
  }
};

// One arrangement of the state files or the configuration made before the reconciler opens, with
// the error text the open must report.
struct PathCase {
  const char* name;
  std::function<void(StoppedSourceTest&, StoppedSourceConfig&)> arrange;
  std::string wantError;  // Empty: the reconciler opens.
};

// Rows pass when the state directory is private and exact and each file is an owner-private
// regular file of its own; a missing credential file is accepted, while links, hard links, a
// subdirectory, wider modes or a held journal lock are refused.
const PathCase kPathCases[] = {
    {"PrivateStateDirectoryPasses", [](auto&, auto&) {}, ""},
    {"GroupReadableStateDirectory",
     [](auto& test, auto&) { ASSERT_EQ(::chmod(test.stateDir().c_str(), 0750), 0); },
     "stopped Worker Manager state directory must be a real private directory"},
    {"StateDirectoryWithTrailingSlash", [](auto&, auto& cfg) { cfg.Source.ManagerStateDir += "/"; },
     "stopped Worker Manager state directory must be canonical and absolute"},
    {"StateDirectoryThroughALink",
     [](auto& test, auto& cfg) {
       // A link inside the temporary directory that points back at it, so link/state reaches the
       // real state directory by another path.
       fs::create_directory_symlink(test.dir_.path(), test.dir_.path() / "link");
       cfg.Source.ManagerStateDir = (test.dir_.path() / "link" / "state").string();
     },
     "stopped Worker Manager state directory is aliased"},
    {"ReceiptInASubdirectory",
     [](auto& test, auto& cfg) {
       // A real private subdirectory, so the refusal comes from the receipt's place rather than
       // from a mode.
       ASSERT_EQ(::mkdir((test.stateDir() + "/sub").c_str(), 0700), 0);
       cfg.Source.ReceiptPath = test.stateDir() + "/sub/receipt.json";
     },
     "stopped Worker receipt path must be a canonical file in its Manager state directory"},
    {"MissingCredentialAndReceiptAccepted",
     [](auto& test, auto&) { fs::remove(test.statePath("poll-credential.json")); }, ""},
    {"MissingIdentity", [](auto& test, auto&) { fs::remove(test.statePath("poll-identity.json")); },
     "stopped Worker identity must be an owner-private regular file"},
    {"MissingJournal", [](auto& test, auto&) { fs::remove(test.statePath("journal.json")); },
     "stopped Worker journal must be an owner-private regular file"},
    {"GroupReadableJournal",
     [](auto& test, auto&) { ASSERT_EQ(::chmod(test.statePath("journal.json").c_str(), 0640), 0); },
     "stopped Worker journal must be an owner-private regular file"},
    {"IdentityAndCredentialOneFile",
     [](auto& test, auto&) {
       fs::remove(test.statePath("poll-credential.json"));
       // A hard link leaves two names for one file, which the open reports as overlapping paths,
       // not as an alias.
       fs::create_hard_link(test.statePath("poll-identity.json"),
                            test.statePath("poll-credential.json"));
     },
     "stopped Worker source state paths overlap"},
    {"CredentialIsALink",
     [](auto& test, auto&) {
       fs::remove(test.statePath("poll-credential.json"));
       // A symbolic link instead is reported as the credential path being aliased.
       fs::create_symlink(test.statePath("poll-identity.json"),
                          test.statePath("poll-credential.json"));
     },
     "stopped Worker credential path is aliased"},
    {"JournalLockHeldByTheRunningWorker",
     [](auto& test, auto&) { test.running_ = test.newClient(); },
     "Worker journal is already owned by another process"},
};

// Runs the base fixture once per row of the path table.
class StoppedSourcePathTest : public StoppedSourceTest,
                              public ::testing::WithParamInterface<PathCase> {};

TEST_P(StoppedSourcePathTest, OpensOnlyTheExactPrivateStateFiles) {
  const PathCase& c = GetParam();
  StoppedSourceConfig cfg = stoppedConfig();
  // The arrangement runs after the default setup and before the open.
  c.arrange(*this, cfg);
  auto client = reconciler(cfg);
  if (c.wantError.empty()) {
    // A passing row only needs the open to succeed.
    ASSERT_TRUE(client) << client.error().message();
    return;
  }
  ASSERT_FALSE(client);
  // The table holds the part of the message that names the fault, which may appear anywhere in it.
  EXPECT_NE(client.error().message().find(c.wantError), std::string::npos)
      << client.error().message();
  // Nothing was asked of the backend before the files were found sound.
  EXPECT_TRUE(server_->Log()
                  .Matching("POST",
                            "/worker/runtime/handoffs/handoff-1/"
                            "source-reporting-credential")
                  .empty());
}

// Each instance is named after its row.
INSTANTIATE_TEST_SUITE_P(Table, StoppedSourcePathTest, ::testing::ValuesIn(kPathCases),
                         [](const auto& row) { return std::string(row.param.name); });

// The configuration is checked before any file is opened, and the refusal names only whether the
// identity or the state paths are incomplete.
TEST_F(StoppedSourceTest, AnIncompleteIdentityIsRefusedBeforeAnyFileIsOpened) {
  // UpperCaseManifest and ShortStopProof show that digests must be 64 lower-case hex characters;
  // ids of only spaces or tabs count as blank.
  const struct {
    const char* name;
    std::function<void(StoppedSourceConfig&)> change;
    std::string wantError;
  } cases[] = {
      {"BlankWorker", [](auto& cfg) { cfg.Source.WorkerID = " "; }, "identity is incomplete"},
      {"GenerationZero", [](auto& cfg) { cfg.Source.ExpectedGeneration = 0; },
       "identity is incomplete"},
      {"NoProcess", [](auto& cfg) { cfg.Source.SourcePID = 0; }, "identity is incomplete"},
      {"UpperCaseManifest", [](auto& cfg) { cfg.Source.ManifestSHA256[0] = 'A'; },
       "identity is incomplete"},
      {"ShortStopProof", [](auto& cfg) { cfg.Source.SourceStopProofSHA256.pop_back(); },
       "identity is incomplete"},
      {"BlankTransition", [](auto& cfg) { cfg.Source.TransitionID = "\t"; },
       "state paths are incomplete"},
      {"NoJournal", [](auto& cfg) { cfg.Client.JournalPath.clear(); },
       "state paths are incomplete"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    StoppedSourceConfig cfg = stoppedConfig();
    c.change(cfg);
    auto client = reconciler(cfg);
    ASSERT_FALSE(client);
    EXPECT_EQ(client.error().message(), "stopped Worker source " + c.wantError);
  }
  // Across all cases the handoff endpoint was never called.
  EXPECT_EQ(countRequests("/worker/runtime/handoffs/"), 0u);
}

// Opening the reconciler asks the backend once for the source's reporting credential, using the
// handoff's capability and the account token.
TEST_F(StoppedSourceTest, TheReportingCredentialIsAskedForWithTheHandoffsCapability) {
  const std::string before = testsupport::ReadFileText(statePath("poll-credential.json")).value();
  std::unique_ptr<Client> client = reconciler();
  ASSERT_TRUE(client);
  auto sent = server_->Log().Matching(
      "POST", "/worker/runtime/handoffs/handoff-1/source-reporting-credential");
  ASSERT_EQ(sent.size(), 1u);
  // The body's keys are in alphabetical order.
  EXPECT_EQ(sent[0].Body, R"({"capability":"capability-1","capability_id":"capability-id-1",)"
                          R"("expected_generation":1,"idempotency_key":"idempotency-1",)"
                          R"("manager_instance_id":"manager-1"})");
  EXPECT_EQ(sent[0].Header("Authorization"), "Bearer account-token");
  // The request carries only the account token, no worker credential header.
  EXPECT_FALSE(sent[0].HasHeader("X-Quorbel-Worker-Credential"));
  // After the open the client reports the source's worker and runtime ids.
  EXPECT_EQ(client->RegisteredWorkerID(), "worker-1");
  EXPECT_EQ(client->RegisteredRuntimeID(), "rt-1");
  // Held in memory only until the journal is proven.
  EXPECT_EQ(testsupport::ReadFileText(statePath("poll-credential.json")).value(), before);
}

TEST_F(StoppedSourceTest, ACredentialForAnotherSourceIsRefused) {
  // The worker's registered poll public key, to which the envelopes below are sealed.
  const std::string key = *server_->State().Registrations().PollPublicKey("worker-1");
  // Seals an unsigned worker_poll token naming workerID to that key.
  auto envelope = [&key](const std::string& workerID) {
    return fakebackend::SealedEnvelope(
        fakebackend::UnsignedToken({{"token_type", "worker_poll"}, {"wid", workerID}}), key);
  };
  // Replies that must fail: a worker id differing only by a trailing blank, a blank or non-base64
  // envelope, one sealed to an unrelated key, one whose token names worker-2, and a 404 for the
  // handoff; each error is matched by its start.
  const struct {
    const char* name;
    int status;
    json reply;
    std::string wantError;
  } cases[] = {
      {"ReplyForTheSourceWithATrailingBlank",
       200,
       {{"worker_id", "worker-1 "}, {"poll_credential_envelope", envelope("worker-1")}},
       "stopped Worker credential response did not match the exact source"},
      {"BlankEnvelope",
       200,
       {{"worker_id", "worker-1"}, {"poll_credential_envelope", " "}},
       "stopped Worker credential response did not match the exact source"},
      {"NotBase64",
       200,
       {{"worker_id", "worker-1"}, {"poll_credential_envelope", "%%"}},
       "decode stopped Worker credential envelope: "},
      {"SealedToAnotherKey",
       200,
       {{"worker_id", "worker-1"},
        {"poll_credential_envelope", fakebackend::SealedEnvelope("x", std::string(32, '\1'))}},
       "decrypt stopped Worker credential envelope"},
      {"CredentialOfAnotherWorker",
       200,
       {{"worker_id", "worker-1"}, {"poll_credential_envelope", envelope("worker-2")}},
       "stopped Worker credential names a different source"},
      {"HandoffUnknown",
       404,
       {{"code", "runtime_handoff_not_found"}},
       "request exact stopped Worker reporting credential: POST "
       "/worker/runtime/handoffs/handoff-1/source-reporting-credential: backend returned 404"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fakebackend::Fault fault;
    fault.Status = c.status;
    fault.Body = c.reply.dump();
    server_->AddFault({"POST", "/worker/runtime/handoffs/handoff-1/source-reporting-credential"},
                      fault);
    // The configuration is rebuilt each round, so only the reply differs between cases.
    auto client = reconciler(stoppedConfig());
    ASSERT_FALSE(client);
    EXPECT_TRUE(client.error().message().starts_with(c.wantError)) << client.error().message();
  }
  // Each failure closed its client: the journal opens again.
  EXPECT_TRUE(reconciler());
}

// One report of s1 is queued and s1 is owned by the source, so a clean run flushes it and writes
// the receipt.
TEST_F(StoppedSourceTest, ACleanJournalIsDeliveredAndLeavesTheReceipt) {
  JournalState journal;
  journal.pendingReports = {queuedReport(1, "s1")};
  journal.reportSequence = 1;
  writeJournal(journal);
  ownSession("s1");

  StoppedSourceReconciliation first = reconcileOnce();
  ASSERT_FALSE(first.Failure) << first.Failure.message();
  // The flushed report arrives at the backend as one checkpoint for s1, and the saved journal no
  // longer holds it.
  EXPECT_EQ(server_->State().Users().Checkpoints("s1").size(), 1u);
  EXPECT_TRUE(savedJournal().pendingReports.empty());

  // Read after the run, so the digest describes the journal as the flush left it.
  std::string journalBytes = testsupport::ReadFileText(statePath("journal.json")).value_or("");
  // The facts carry the digest of the worker's poll public key, not the key itself.
  std::string publicKey = *server_->State().Registrations().PollPublicKey("worker-1");
  const StoppedSourceCutoverFacts want{.WorkerID = "worker-1",
                                       .RuntimeID = "rt-1",
                                       .HandoffID = "handoff-1",
                                       .JournalSHA256 = base::SHA256Hex(journalBytes),
                                       .Unflushed = 0,
                                       .AcknowledgedUnknown = 0,
                                       .LedgerError = false,
                                       .DevicePublicKeySHA256 = base::SHA256Hex(publicKey)};
  EXPECT_EQ(first.Facts, want);
  // The reporting credential reached the credential file before the flush used it.
  EXPECT_EQ(
      workerIDFromCredential(readPollingCredential(statePath("poll-credential.json")).value_or("")),
      "worker-1");

  std::string receipt = testsupport::ReadFileText(receiptPath()).value_or("");
  // The receipt is written owner-only.
  EXPECT_EQ(testsupport::ModeOf(receiptPath()), 0600);
  // journal_path_sha256 digests the journal's path string, not its contents.
  const std::string journalPathDigest = base::SHA256Hex(statePath("journal.json"));
  // The receipt is pretty-printed with a two-space indent and a trailing newline, its fields in
  // fixed order, carrying the source's process and digests from the configuration.
  EXPECT_EQ(receipt,
            "{\n"
            "  \"schema_version\": 1,\n"
            "  \"transition_id\": \"tr-1\",\n"
            "  \"worker_id\": \"worker-1\",\n"
            "  \"runtime_id\": \"rt-1\",\n"
            "  \"handoff_id\": \"handoff-1\",\n"
            "  \"journal_path_sha256\": \"" +
                journalPathDigest +
                "\",\n"
                "  \"journal_sha256\": \"" +
                want.JournalSHA256 +
                "\",\n"
                "  \"unflushed\": 0,\n"
                "  \"acknowledged_unknown\": 0,\n"
                "  \"source_pid\": 4242,\n"
                "  \"source_pid_start_time\": \"ps:Sun Dec 13 05:00:00 2026\",\n"
                "  \"manifest_sha256\": \"" +
                source().ManifestSHA256 +
                "\",\n"
                "  \"source_stop_proof_sha256\": \"" +
                source().SourceStopProofSHA256 + "\"\n}\n");

  // A second run of the same transition finds nothing to send and writes the same.
  server_->Log().Clear();
  StoppedSourceReconciliation second = reconcileOnce();
  ASSERT_FALSE(second.Failure) << second.Failure.message();
  // Equal facts show that the rerun finds the journal exactly as the first run left it.
  EXPECT_EQ(second.Facts, want);
  EXPECT_EQ(testsupport::ReadFileText(receiptPath()).value_or(""), receipt);
  EXPECT_TRUE(server_->Log().Matching("POST", "/worker/sessions/s1/output").empty());
}

// Both queued reports stay unsent, because every output request for s1 fails with 503.
TEST_F(StoppedSourceTest, UnflushedEntriesAreReportedAndLeaveNoReceipt) {
  JournalState journal;
  journal.pendingReports = {queuedReport(1, "s1"), queuedReport(2, "s1")};
  journal.reportSequence = 2;
  writeJournal(journal);
  ownSession("s1");
  fakebackend::Fault down = fakebackend::StatusFault(503, "", "down");
  // Times 0 keeps the fault on every request, as in the large journal tests.
  down.Times = 0;
  server_->AddFault({"POST", "/worker/sessions/s1/output"}, down);

  StoppedSourceReconciliation result = reconcileOnce();
  ASSERT_TRUE(result.Failure);
  // The retained count appears on its own line after the flush error.
  EXPECT_NE(result.Failure.message().find("\nstopped Worker journal retains 2 publication facts"),
            std::string::npos)
      << result.Failure.message();
  // Facts are still filled in on failure: Unflushed counts the two reports and the journal digest
  // is canonical.
  EXPECT_EQ(result.Facts.Unflushed, 2);
  EXPECT_EQ(result.Facts.WorkerID, "worker-1");
  EXPECT_TRUE(canonicalSHA256(result.Facts.JournalSHA256));
  // No receipt is written while entries remain.
  EXPECT_FALSE(fs::exists(receiptPath()));
}

// A journal of tens of megabytes meets a backend that holds every event request: the
// reconciliation stops sending early enough to save and digest the journal within its
// caller's bound, and what it could not send stays in the journal for the next run.
TEST_F(StoppedSourceTest, ALargeJournalEndsWithinTheBoundLeavingTheRestForTheRetry) {
  writeJournal(largeJournal());
  ownSession("s1");
  fakebackend::Fault held;
  held.Kind = fakebackend::FaultKind::Delay;
  // Each event request is held ten minutes, far beyond any bound here, so only the
  // reconciliation's own limits end it.
  held.Delay = std::chrono::minutes(10);
  held.Times = 0;
  server_->AddFault({"POST", "/worker/sessions/s1/events"}, held);
  // Timing starts before the open, so load covers reading and checking the large journal.
  const auto opening = std::chrono::steady_clock::now();
  std::unique_ptr<Client> client = reconciler();
  ASSERT_TRUE(client);
  // The bound leaves the requests a few seconds after the closing steps, which take a
  // few passes over the file at most, each no longer than the load just measured.
  const auto load = std::chrono::steady_clock::now() - opening;
  auto [ctx, cancel] = base::WithTimeout(
      base::Context::Background(),
      std::chrono::duration_cast<std::chrono::nanoseconds>(4 * load + std::chrono::seconds(4)));
  base::ScopedCancel cancelOnReturn(cancel);
  StoppedSourceReconciliation result = client->ReconcileStoppedSource(ctx, source());
  // An unexpired context shows the reconciliation returned before its deadline.
  EXPECT_FALSE(ctx.Err()) << "the reconciliation outlived its bound";
  // The requests began and were held until they ended. How many went out depends on
  // the bound, which follows this machine's speed: a slow load gives the first request
  // time to meet its own limit and the flush time for another try.
  EXPECT_GE(server_->Log().Matching("POST", "/worker/sessions/s1/events").size(), 1u);
  // No event was acknowledged, so all 4000 remain unflushed.
  EXPECT_EQ(result.Facts.Unflushed, kLargeJournalEvents);
  EXPECT_NE(result.Failure.message().find("stopped Worker journal retains 4000 publication facts"),
            std::string::npos)
      << result.Failure.message();
  EXPECT_TRUE(canonicalSHA256(result.Facts.JournalSHA256));
  // The client is closed before the saved journal is read, which then still holds every event.
  client.reset();
  EXPECT_EQ(savedJournal().pendingSessionEvents.size(),
            static_cast<std::size_t>(kLargeJournalEvents));
}

// A large journal on a busy machine: its load used up the time the bound leaves the
// requests once the closing steps have their share, so nothing can be proven or sent.
// The facts are reported all the same, with a failure that names the journal's size,
// and the journal stays whole for the retry.
TEST_F(StoppedSourceTest, ABoundSpentBeforeTheProofStillReportsTheFacts) {
  writeJournal(largeJournal());
  ownSession("s1");
  // Both files are captured before the open so the test can show that neither changed.
  const std::string before = testsupport::ReadFileText(statePath("journal.json")).value_or("");
  const std::string credential =
      testsupport::ReadFileText(statePath("poll-credential.json")).value_or("");
  std::unique_ptr<Client> client = reconciler();
  ASSERT_TRUE(client);
  // Clearing after the open leaves only the reconciliation's requests in the log.
  server_->Log().Clear();
  // Shorter than the fixed margin the closing steps keep beyond their passes over the
  // file: the requests' time is gone before the first one, however fast this machine.
  auto [ctx, cancel] =
      base::WithTimeout(base::Context::Background(), std::chrono::milliseconds(500));
  base::ScopedCancel cancelOnReturn(cancel);
  StoppedSourceReconciliation result = client->ReconcileStoppedSource(ctx, source());
  EXPECT_EQ(result.Facts.WorkerID, "worker-1");
  EXPECT_EQ(result.Facts.RuntimeID, "rt-1");
  EXPECT_EQ(result.Facts.HandoffID, "handoff-1");
  // The facts come from the untouched journal: all 4000 events unflushed and the digest of the
  // bytes written before the run.
  EXPECT_EQ(result.Facts.Unflushed, kLargeJournalEvents);
  EXPECT_FALSE(result.Facts.LedgerError);
  EXPECT_FALSE(result.Facts.DevicePublicKeySHA256.empty());
  EXPECT_EQ(result.Facts.JournalSHA256, base::SHA256Hex(before));
  ASSERT_TRUE(result.Failure);
  // The failure starts with the journal's size in bytes, taken from the file as written before the
  // run.
  EXPECT_TRUE(result.Failure.message().starts_with(
      "stopped Worker journal of " + std::to_string(before.size()) +
      " bytes left no time within the bound for its ownership proof"))
      << result.Failure.message();
  // No event request, no receipt and an unchanged credential file: nothing beyond the facts was
  // produced.
  EXPECT_TRUE(server_->Log().Matching("POST", "/worker/sessions/s1/events").empty());
  EXPECT_FALSE(fs::exists(receiptPath()));
  EXPECT_EQ(testsupport::ReadFileText(statePath("poll-credential.json")).value_or(""), credential);
  client.reset();
  // After the close the journal file is byte for byte the one written before.
  EXPECT_EQ(testsupport::ReadFileText(statePath("journal.json")).value_or(""), before);
}

// The only queued report names another runtime, so the proof fails before anything is sent.
TEST_F(StoppedSourceTest, AFailedProofLeavesEmptyFactsAndTheCredentialUnwritten) {
  JournalState journal;
  journal.pendingReports = {queuedReport(1, "s1")};
  // Change gives mutable access to the first queued report.
  journal.pendingReports.Change(0).Report.RuntimeID = "rt-other";
  writeJournal(journal);
  const std::string before = testsupport::ReadFileText(statePath("poll-credential.json")).value();

  StoppedSourceReconciliation result = reconcileOnce();
  ASSERT_TRUE(result.Failure);
  EXPECT_EQ(result.Failure.message(),
            "stopped Worker journal report owner does not match the exact source");
  // Unlike a flush failure, a failed proof leaves every fact at its default.
  EXPECT_EQ(result.Facts, StoppedSourceCutoverFacts{});
  // The credential fetched at open is not written to disk when the proof fails.
  EXPECT_EQ(testsupport::ReadFileText(statePath("poll-credential.json")).value(), before);
}

// The interrupted runtime's own receipt, changed as `change` says; whether the
// reconciliation may replace it.
struct PriorReceiptCase {
  const char* name;
  void (*change)(json& receipt);
  // True when the run may overwrite the receipt and must succeed; false when it must refuse and
  // leave the receipt as written.
  bool replaced;
};

// Only the journal digest and the unknown count may differ from what this run computes; a
// differing transition, worker, runtime, handoff, journal path, process, process start, manifest
// or stop proof makes the receipt another transition's.
const PriorReceiptCase kPriorReceiptCases[] = {
    {"TheSameTransition", [](json&) {}, true},
    // The journal moved on after the interruption: the backend settled entries that were
    // unknown then, and the reconciliation's flush dropped them.
    {"JournalProgressedSinceTheInterruption",
     [](json& r) {
       // 64 lower-case hex characters: a canonical digest that is not this journal's.
       r["journal_sha256"] = std::string(64, 'a');
       r["acknowledged_unknown"] = 2;
     },
     true},
    {"AnotherTransition", [](json& r) { r["transition_id"] = "tr-2"; }, false},
    {"AnotherWorker", [](json& r) { r["worker_id"] = "worker-2"; }, false},
    {"AnotherRuntime", [](json& r) { r["runtime_id"] = "rt-2"; }, false},
    {"AnotherHandoff", [](json& r) { r["handoff_id"] = "handoff-2"; }, false},
    {"AnotherJournal", [](json& r) { r["journal_path_sha256"] = std::string(64, 'b'); }, false},
    {"AnotherProcess", [](json& r) { r["source_pid"] = r["source_pid"].get<int>() + 1; }, false},
    {"AnotherProcessStart", [](json& r) { r["source_pid_start_time"] = "ps:other"; }, false},
    {"AnotherExecutable", [](json& r) { r["manifest_sha256"] = std::string(64, 'c'); }, false},
    {"AnotherStopProof", [](json& r) { r["source_stop_proof_sha256"] = std::string(64, 'd'); },
     false},
};

TEST_F(StoppedSourceTest, APriorReceiptIsReplacedOnlyWhenItRecordsThisTransition) {
  ownSession("s1");
  // What the clean run writes, to build the interrupted runtime's receipt from.
  ASSERT_FALSE(reconcileOnce().Failure);
  auto written = stoppedSourceReceipt::FromJSON(
      *base::json::Parse(testsupport::ReadFileText(receiptPath()).value_or("")));
  ASSERT_TRUE(written);
  for (const PriorReceiptCase& c : kPriorReceiptCases) {
    SCOPED_TRACE(c.name);
    json receipt = json::parse(written->ToJSON());
    // Both fields are removed, so the prior receipt lacks them unless a case puts one back with
    // another value; their absence alone does not block replacement.
    receipt.erase("handoff_id");
    receipt.erase("source_stop_proof_sha256");
    c.change(receipt);
    testsupport::WriteFileText(receiptPath(), receipt.dump(2) + "\n");
    StoppedSourceReconciliation result = reconcileOnce();
    auto now = stoppedSourceReceipt::FromJSON(
        *base::json::Parse(testsupport::ReadFileText(receiptPath()).value_or("")));
    ASSERT_TRUE(now);
    if (c.replaced) {
      EXPECT_FALSE(result.Failure) << result.Failure.message();
      // The replaced receipt matches the clean run's exactly, handoff and stop proof included.
      EXPECT_EQ(*now, *written);
    } else {
      ASSERT_TRUE(result.Failure);
      EXPECT_EQ(result.Failure.message(), "stopped Worker receipt belongs to another transition");
      // A refusal reports no unflushed entries.
      EXPECT_EQ(result.Facts.Unflushed, 0);
      // The prior receipt is left in place.
      EXPECT_NE(*now, *written);
    }
  }

  // A receipt that is not JSON is refused the same way.
  testsupport::WriteFileText(receiptPath(), "not json");
  EXPECT_EQ(reconcileOnce().Failure.message(),
            "stopped Worker receipt belongs to another transition");
}

TEST(StoppedSourceRecordsTest, FactsAreOneCompactObjectInTheirOrder) {
  const StoppedSourceCutoverFacts facts{.WorkerID = "w<1>",
                                        .RuntimeID = "r&1",
                                        .HandoffID = "h",
                                        .JournalSHA256 = "j",
                                        .Unflushed = 2,
                                        .AcknowledgedUnknown = 3,
                                        .LedgerError = true,
                                        .DevicePublicKeySHA256 = "d"};
  EXPECT_EQ(facts.ToJSON(),
            R"({"worker_id":"w\u003c1\u003e","runtime_id":"r\u00261","handoff_id":"h",)"
            R"("journal_sha256":"j","unflushed":2,"acknowledged_unknown":3,)"
            R"("ledger_error":true,"device_public_key_sha256":"d"})");
  EXPECT_EQ(StoppedSourceCutoverFacts{}.ToJSON(),
            R"({"worker_id":"","runtime_id":"","handoff_id":"","journal_sha256":"",)"
            R"("unflushed":0,"acknowledged_unknown":0,"ledger_error":false,)"
            R"("device_public_key_sha256":""})");
  testsupport::ExpectJSONRoundTrip(facts);
}

// Each wire record survives a trip through its JSON form unchanged.
TEST(StoppedSourceRecordsTest, WireRecordsRoundTrip) {
  testsupport::ExpectJSONRoundTrip(stoppedCredentialRequest{.Capability = "c",
                                                            .CapabilityID = "ci",
                                                            .ExpectedGeneration = 2,
                                                            .IdempotencyKey = "k",
                                                            .ManagerInstanceID = "m"});
  testsupport::ExpectJSONRoundTrip(
      stoppedCredentialEnvelope{.WorkerID = "w", .PollCredentialEnvelope = "e"});
  testsupport::ExpectJSONRoundTrip(stoppedSessionOwner{.SessionID = "s",
                                                       .WorkerID = "w",
                                                       .RuntimeID = "r",
                                                       .RouteGeneration = 3,
                                                       .ActiveBoundaryID = "b"});
  testsupport::ExpectJSONRoundTrip(stoppedSourceReceipt{.SchemaVersion = 1,
                                                        .TransitionID = "t",
                                                        .WorkerID = "w",
                                                        .RuntimeID = "r",
                                                        .HandoffID = "h",
                                                        .JournalPathSHA256 = "jp",
                                                        .JournalSHA256 = "j",
                                                        .Unflushed = 1,
                                                        .AcknowledgedUnknown = 2,
                                                        .SourcePID = 3,
                                                        .SourcePIDStartTime = "ps:x",
                                                        .ManifestSHA256 = "m",
                                                        .SourceStopProofSHA256 = "s"});
}

TEST(StoppedSourceRecordsTest, CanonicalSHA256IsSixtyFourLowerCaseHexDigits) {
  const std::string digest = base::SHA256Hex("x");
  EXPECT_TRUE(canonicalSHA256(digest));
  // 63 and 65 characters both fail: the length must be exactly 64.
  EXPECT_FALSE(canonicalSHA256(digest.substr(1)));
  EXPECT_FALSE(canonicalSHA256(digest + "0"));
  std::string upper = digest;
  for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  // If upper-casing changes nothing, the digest is all digits, so a leading g is tested instead,
  // keeping this a case that must be rejected.
  EXPECT_FALSE(canonicalSHA256(upper == digest ? "g" + digest.substr(1) : upper));
  EXPECT_FALSE(canonicalSHA256(std::string(64, 'g')));
  EXPECT_FALSE(canonicalSHA256(""));
}

}  // namespace
}  // namespace workerhttp
