/*
 * Tests workercontrol::Server end to end over its Unix socket. The fixture starts the server, runs
 * Serve on a thread with a cancelable context, and records each handler call under a mutex. Tests
 * can then compare whole reply lines byte for byte and count how often the handler ran. A
 * ManualClock stands still at kServerNow, so deadline checks never depend on how long a test
 * takes. The cases cover the line limit, rejection order, replay and reuse by request ID,
 * failures, operation deadlines, shutdown by cancel or Close, the checks in Start, and connections
 * refused for lack of a thread.
 */
#include "workercontrol/server.h"

#include <sys/stat.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "base/concurrency/clock.h"
#include "base/concurrency/signal.h"
#include "base/text/time.h"
#include "control_client.h"
#include "support/files.h"
#include "support/log_capture.h"
#include "support/pids_limit.h"
#include "support/temp_dir.h"
#include "workercontrol/connection.h"

namespace {

using namespace std::chrono_literals;
using controltest::Exchange;
using controltest::Line;

// The server judges deadlines by a clock that stands still at kServerNow, so no request goes
// stale however slowly a test runs.
const base::Clock::SystemTime kServerNow = base::ManualClock().Now();

// Unix milliseconds relative to the frozen server time. deadlineIn(60000) is 60 s ahead, inside
// the 120 s window. deadlineIn(-1) has already passed.
std::int64_t deadlineIn(std::int64_t aheadMS) { return base::UnixMilli(kServerNow) + aheadMS; }

// The request passes every check and has a deadline 60 s ahead. Tests change single members of it
// to reach one rejection or handler path.
nlohmann::json validRequest(const std::string& requestID, const std::string& operation = "status") {
  return controltest::Request(requestID, operation, deadlineIn(60000));
}

// The fixed reply lines, each with its member order and trailing newline. Tests compare whole
// answers with them, so no error detail from the handler may leak into a reply.
const std::string kInvalid = "{\"error\":\"invalid control message\",\"ok\":false}\n";
const std::string kUnknown = "{\"error\":\"unknown control operation\",\"ok\":false}\n";
const std::string kMismatch = "{\"error\":\"control nonce mismatch\",\"ok\":false}\n";
const std::string kReused = "{\"error\":\"request id was reused\",\"ok\":false}\n";
const std::string kFailed = "{\"error\":\"control operation failed\",\"ok\":false}\n";

// What the handler saw of one call.
struct Call {
  std::string operation;
  std::string transitionID;
  std::string expectedRuntimeID;
  // The deadline of the context the handler was given, or none if it had none.
  std::optional<base::Context::TimePoint> deadline;
};

// A started server serving on its own thread, with a handler that records its calls
// and answers {"operation": ..., "sessions": [...]} or fails on "abort_drain".
class ServerTest : public testing::Test {
 protected:
  // Start must succeed before Serve runs. Serve blocks on its own thread, and its returned error
  // is kept for tests that stop it.
  void SetUp() override {
    ASSERT_FALSE(server_.Start());
    serving_ = std::thread([this] { serveResult_ = server_.Serve(serveCtx_); });
  }
  // Serve is stopped and joined before Close. stopServing checks joinable, so tests that already
  // stopped or joined the thread can still reach here.
  void TearDown() override {
    stopServing();
    server_.Close();
  }
  void stopServing() {
    serveCancel_();
    if (serving_.joinable()) serving_.join();
  }

  // One connection: send the bytes and return everything the server writes before closing.
  std::string exchange(const std::string& bytes) { return Exchange(path_, bytes); }

  std::vector<Call> calls() {
    std::lock_guard lock(mu_);
    return calls_;
  }

  // The call is recorded before onCall_ runs, so a test blocked in onCall_ can already see it.
  // "abort_drain" fails. Other operations get a result whose "s<2" shows how the reply escapes
  // text.
  base::Result<nlohmann::json> handle(const base::Context& ctx, std::string_view operation,
                                      std::string_view transitionID,
                                      std::string_view expectedRuntimeID) {
    {
      std::lock_guard lock(mu_);
      calls_.push_back({std::string(operation), std::string(transitionID),
                        std::string(expectedRuntimeID), ctx.Deadline()});
    }
    if (onCall_) onCall_(ctx);
    if (operation == "abort_drain") return base::Fail(base::New("stale drain transition"));
    return nlohmann::json{{"operation", operation}, {"sessions", {"s-1", "s<2"}}};
  }

  testsupport::TempDir dir_;
  // The "manager" folder does not exist yet, so Start has to create it. TheSocketIsOwnerOnly
  // checks the mode it gets.
  std::string path_ = (dir_.path() / "manager/control.sock").string();
  std::mutex mu_;
  std::vector<Call> calls_;
  std::function<void(const base::Context&)> onCall_;
  // Members are built in the order they are declared. clock_ must come before server_, which is
  // given it, and serve_ must come before the two references bound to its halves.
  base::ManualClock clock_{kServerNow};
  workercontrol::Server server_{
      path_, controltest::kNonce,
      [this](const base::Context& ctx, std::string_view operation, std::string_view transitionID,
             std::string_view expectedRuntimeID) {
        return handle(ctx, operation, transitionID, expectedRuntimeID);
      },
      clock_};
  std::pair<base::Context, base::CancelFunc> serve_ = base::WithCancel(base::Context::Background());
  base::Context& serveCtx_ = serve_.first;
  base::CancelFunc& serveCancel_ = serve_.second;
  base::Error serveResult_;
  std::thread serving_;
};

TEST_F(ServerTest, AHandledRequestGetsTheReplyInTheEnvelope) {
  nlohmann::json request = validRequest("req-1", "prepare_drain");
  request["transition_id"] = "tr-7";
  request["expected_runtime_id"] = "rt-7";
  EXPECT_EQ(exchange(Line(request)),
            "{\"ok\":true,\"replayed\":false,\"result\":{\"operation\":\"prepare_drain\","
            "\"sessions\":[\"s-1\",\"s\\u003c2\"]}}\n");
  std::vector<Call> seen = calls();
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0].operation, "prepare_drain");
  EXPECT_EQ(seen[0].transitionID, "tr-7");
  EXPECT_EQ(seen[0].expectedRuntimeID, "rt-7");
}

TEST_F(ServerTest, TheSocketIsOwnerOnly) {
  EXPECT_EQ(testsupport::ModeOf(path_), 0600u);
  EXPECT_EQ(testsupport::ModeOf(dir_.path() / "manager"), 0700u);
}

// The padding is sized so that the whole line, newline included, is exactly kMaxRequestLine
// (16384) bytes. "req-10" is one character longer than "req-1", which makes 16385 bytes. That line
// is refused as invalid before the handler is called, so calls stays at 1.
TEST_F(ServerTest, ALineOf16384BytesIsReadAndOneMoreIsRefused) {
  nlohmann::json request = validRequest("req-1");
  request["padding"] = "";
  std::string line = Line(request);
  request["padding"] = std::string(workercontrol::kMaxRequestLine - line.size(), 'p');
  std::string longest = Line(request);
  ASSERT_EQ(longest.size(), 16384u);
  EXPECT_NE(exchange(longest).find("\"ok\":true"), std::string::npos);

  request["request_id"] = "req-10";
  std::string tooLong = Line(request);
  ASSERT_EQ(tooLong.size(), 16385u);
  EXPECT_EQ(exchange(tooLong), kInvalid);
  EXPECT_EQ(calls().size(), 1u);
}

// The peer stops sending before any newline arrives. The partial line is answered as invalid, not
// handled.
TEST_F(ServerTest, ALineWithoutNewlineIsInvalidWhenThePeerStopsSending) {
  std::string line = Line(validRequest("req-1"));
  line.pop_back();
  EXPECT_EQ(Exchange(path_, line, /*halfClose=*/true), kInvalid);
  EXPECT_TRUE(calls().empty());
}

// Each case has its own request ID, so none of them can be answered as a replay. The order tested:
// structural and field-rule failures beat an unknown operation, which beats a wrong nonce. The
// nonce must match exactly in case and length, and no case reaches the handler.
TEST_F(ServerTest, RejectionsAndTheirOrder) {
  struct Case {
    const char* name;
    void (*change)(nlohmann::json&);
    const std::string& want;
  } cases[] = {
      {"NotJSON", [](nlohmann::json& r) { r = "{"; }, kInvalid},
      {"NotAnObject", [](nlohmann::json& r) { r = nlohmann::json::array(); }, kInvalid},
      {"VersionTwo", [](nlohmann::json& r) { r["protocol_version"] = 2; }, kInvalid},
      {"VersionAsText", [](nlohmann::json& r) { r["protocol_version"] = "1"; }, kInvalid},
      {"NoRequestID", [](nlohmann::json& r) { r.erase("request_id"); }, kInvalid},
      {"EmptyTransitionID", [](nlohmann::json& r) { r["transition_id"] = ""; }, kInvalid},
      {"NoExpectedRuntimeID", [](nlohmann::json& r) { r["expected_runtime_id"] = nullptr; },
       kInvalid},
      {"DeadlinePassed", [](nlohmann::json& r) { r["deadline_unix_ms"] = deadlineIn(-1); },
       kInvalid},
      {"DeadlineTooFar", [](nlohmann::json& r) { r["deadline_unix_ms"] = deadlineIn(121000); },
       kInvalid},
      {"InvalidBeatsUnknownOperation",
       [](nlohmann::json& r) {
         r["operation"] = "reboot";
         r["protocol_version"] = 2;
       },
       kInvalid},
      {"UnknownOperation", [](nlohmann::json& r) { r["operation"] = "reboot"; }, kUnknown},
      {"UnknownOperationBeatsNonce",
       [](nlohmann::json& r) {
         r["operation"] = "Status";
         r["nonce"] = "wrong";
       },
       kUnknown},
      {"WrongNonce", [](nlohmann::json& r) { r["nonce"] = "0123456789abcdeF"; }, kMismatch},
      {"NonceCut", [](nlohmann::json& r) { r["nonce"] = "0123456789abcde"; }, kMismatch},
      {"NonceLonger", [](nlohmann::json& r) { r["nonce"] = "0123456789abcdef0"; }, kMismatch},
      {"NoNonce", [](nlohmann::json& r) { r.erase("nonce"); }, kMismatch},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    nlohmann::json request = validRequest(std::string("req-") + c.name);
    c.change(request);
    // The NotJSON case replaces the request with a raw string, which is sent as it is rather than
    // JSON-encoded.
    std::string line = request.is_string() ? request.get<std::string>() + "\n" : Line(request);
    EXPECT_EQ(exchange(line), c.want);
  }
  EXPECT_TRUE(calls().empty());
}

// The stored bytes come back exactly as first sent, so even the replay still reads
// "replayed":false.
TEST_F(ServerTest, ARepeatedRequestGetsTheSameBytesWithoutASecondCall) {
  std::string line = Line(validRequest("req-1"));
  std::string first = exchange(line);
  EXPECT_NE(first.find("\"replayed\":false"), std::string::npos);
  EXPECT_EQ(exchange(line), first);
  EXPECT_EQ(calls().size(), 1u);
}

// A refused request leaves nothing in the cache, so the same ID with the right nonce is then
// handled.
TEST_F(ServerTest, ARejectedRequestIsNotRemembered) {
  nlohmann::json request = validRequest("req-1");
  request["nonce"] = "0123456789abcdeX";
  EXPECT_EQ(exchange(Line(request)), kMismatch);
  request["nonce"] = controltest::kNonce;
  EXPECT_NE(exchange(Line(request)).find("\"ok\":true"), std::string::npos);
  EXPECT_EQ(calls().size(), 1u);
}

// Under a request ID already handled, any change to one of the seven members is refused as reuse,
// and the handler is not called again.
TEST_F(ServerTest, ChangingAnyFieldOfAHandledRequestIDIsReuse) {
  nlohmann::json original = validRequest("req-1");
  ASSERT_NE(exchange(Line(original)).find("\"ok\":true"), std::string::npos);
  struct Case {
    const char* key;
    nlohmann::json value;
  } cases[] = {
      {"transition_id", "tr-2"},
      {"operation", "commit_drain"},
      {"expected_runtime_id", "rt-2"},
      {"deadline_unix_ms", original["deadline_unix_ms"].get<std::int64_t>() + 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.key);
    nlohmann::json changed = original;
    changed[c.key] = c.value;
    EXPECT_EQ(exchange(Line(changed)), kReused);
  }
  EXPECT_EQ(calls().size(), 1u);
  // Members outside the seven are not part of the request's identity.
  nlohmann::json extra = original;
  extra["note"] = "ignored";
  // Only the extra member differs, so this counts as a replay: the answer is ok and the handler
  // count stays at 1.
  EXPECT_NE(exchange(Line(extra)).find("\"ok\":true"), std::string::npos);
  EXPECT_EQ(calls().size(), 1u);
}

// The handler's own error text is replaced by the fixed failure line. The failure is cached like a
// success, so the repeat does not run the operation again.
TEST_F(ServerTest, AFailedOperationIsAnsweredWithTheFixedTextAndRemembered) {
  std::string line = Line(validRequest("req-1", "abort_drain"));
  EXPECT_EQ(exchange(line), kFailed);
  EXPECT_EQ(exchange(line), kFailed);
  EXPECT_EQ(calls().size(), 1u);
}

// status runs until the request's own deadline, about 60 s ahead. interrupt_for_update is cut to 5
// s from when it arrives. The steady-clock readings before and after bracket both exchanges.
TEST_F(ServerTest, OperationsRunUntilTheRequestDeadlineAndInterruptionAtMostFiveSeconds) {
  auto before = std::chrono::steady_clock::now();
  exchange(Line(validRequest("req-status", "status")));
  exchange(Line(validRequest("req-interrupt", "interrupt_for_update")));
  auto after = std::chrono::steady_clock::now();
  std::vector<Call> seen = calls();
  ASSERT_EQ(seen.size(), 2u);
  ASSERT_TRUE(seen[0].deadline && seen[1].deadline);
  // The status request's deadline is about 60 s ahead (wall and steady clocks may
  // drift apart by a little while the test runs).
  EXPECT_GT(*seen[0].deadline, after + 50s);
  EXPECT_LT(*seen[0].deadline, before + 70s);
  EXPECT_GE(*seen[1].deadline, before + 5s);
  EXPECT_LE(*seen[1].deadline, after + 5s);
}

// The handler blocks until released. Cancelling Serve's context makes Serve return ErrCanceled.
// The running operation's context stays live, and its answer still reaches the client.
TEST_F(ServerTest, EndingTheServeContextDoesNotCancelARunningOperation) {
  base::Signal entered;
  base::Signal release;
  base::Context operationCtx = base::Context::Background();
  onCall_ = [&](const base::Context& ctx) {
    operationCtx = ctx;
    entered.Fire();
    release.Wait();
  };
  std::string answer;
  std::thread manager([&] { answer = exchange(Line(validRequest("req-1"))); });
  entered.Wait();
  stopServing();
  EXPECT_EQ(serveResult_, base::ErrCanceled);
  EXPECT_FALSE(operationCtx.Err());
  release.Fire();
  manager.join();
  EXPECT_NE(answer.find("\"ok\":true"), std::string::npos);
}

// The cache holds 1024 request IDs. req-0 followed by 1024 more evicts req-0, so req-0 is handled
// a second time and is then remembered once more.
TEST_F(ServerTest, AfterMoreThan1024RequestIDsTheOldestIsHandledAfresh) {
  nlohmann::json first = validRequest("req-0");
  std::string firstLine = Line(first);
  exchange(firstLine);
  for (int i = 1; i <= 1024; ++i) exchange(Line(validRequest("req-" + std::to_string(i))));
  ASSERT_EQ(calls().size(), 1025u);
  exchange(firstLine);
  EXPECT_EQ(calls().size(), 1026u);  // Evicted: run again.
  exchange(firstLine);
  EXPECT_EQ(calls().size(), 1026u);  // Remembered again.
}

// Close must end a connection that is still sending, write nothing to it, make Serve return
// ErrServerClosed, and remove the socket file.
TEST_F(ServerTest, CloseDropsAConnectionStillSendingAndStopsServe) {
  // Half a request, never finished: only Close can end this connection early.
  base::UniqueFd manager = controltest::Connect(path_);
  ASSERT_FALSE(base::WriteAll(manager.Get(), "{\"protocol_version\":1"));
  server_.Close();
  EXPECT_EQ(controltest::ReadAll(manager), "");
  serving_.join();
  EXPECT_EQ(serveResult_, workercontrol::ErrServerClosed);
  EXPECT_FALSE(std::filesystem::exists(path_));
  EXPECT_TRUE(calls().empty());
}

// A handler that answers an empty object, for servers whose handler should not matter.
base::Result<nlohmann::json> emptyReply(const base::Context&, std::string_view, std::string_view,
                                        std::string_view) {
  return nlohmann::json::object();
}

// Start needs a nonce of 16 bytes and a handler. Without either it returns
// ErrConfigurationIncomplete and creates no socket. Close removes the file that a successful Start
// made.
TEST(ServerStartTest, TheNonceMustHoldSixteenBytes) {
  testsupport::TempDir dir;
  std::string path = (dir.path() / "control.sock").string();
  workercontrol::Server shortNonce(path, "0123456789abcde", emptyReply);
  EXPECT_EQ(shortNonce.Start(), workercontrol::ErrConfigurationIncomplete);
  EXPECT_FALSE(std::filesystem::exists(path));
  workercontrol::Server noHandler(path, controltest::kNonce, nullptr);
  EXPECT_EQ(noHandler.Start(), workercontrol::ErrConfigurationIncomplete);
  workercontrol::Server enough(path, controltest::kNonce, emptyReply);
  EXPECT_FALSE(enough.Start());
  EXPECT_TRUE(std::filesystem::exists(path));
  enough.Close();
  EXPECT_FALSE(std::filesystem::exists(path));
}

// With a path that is only whitespace, Start succeeds without checking the nonce or handler. Serve
// then only waits for its context.
TEST(ServerStartTest, ABlankPathTurnsTheChannelOff) {
  workercontrol::Server server(" \t", "", nullptr);
  EXPECT_FALSE(server.Start());
  auto [ctx, cancel] = base::WithCancel(base::Context::Background());
  base::Error served;
  std::thread serving([&] { served = server.Serve(ctx); });
  cancel();
  serving.join();
  EXPECT_EQ(served, base::ErrCanceled);
}

// After Close, Serve and Start both return ErrServerClosed, even with no socket.
TEST(ServerStartTest, CloseEndsAServeWithoutSocket) {
  workercontrol::Server server("", "", nullptr);
  EXPECT_FALSE(server.Start());
  base::Error served;
  std::thread serving([&] { served = server.Serve(base::Context::Background()); });
  server.Close();
  serving.join();
  EXPECT_EQ(served, workercontrol::ErrServerClosed);
  EXPECT_EQ(server.Serve(base::Context::Background()), workercontrol::ErrServerClosed);
  EXPECT_EQ(server.Start(), workercontrol::ErrServerClosed);
}

// The parent path is a regular file. Start returns the mkdir error unwrapped.
TEST(ServerStartTest, AStartFailureIsReturnedAsItIs) {
  testsupport::TempDir dir;
  testsupport::WriteFileText(dir.path() / "file", "x");
  workercontrol::Server server((dir.path() / "file/control.sock").string(), controltest::kNonce,
                               emptyReply);
  base::Error err = server.Start();
  ASSERT_TRUE(err);
  EXPECT_EQ(err.message(), "mkdir " + (dir.path() / "file").string() + ": not a directory");
}

// A connection whose thread cannot start is dropped alone, under a real limit on the
// process's tasks: the connection being served is answered and later ones are served.
TEST(ServerThreadLimitTest, AConnectionWithoutAThreadIsDroppedAlone) {
  // The process-wide timer thread serves the operations' deadlines: it must exist
  // before the limit, which would count it.
  (void)base::WithTimeout(base::Context::Background(), 1h);
  testsupport::LogCapture log;
  testsupport::TempDir dir;
  const std::string path = (dir.path() / "control.sock").string();
  base::Signal entered;
  base::Signal release;
  base::ManualClock clock{kServerNow};
  workercontrol::Server server(
      path, controltest::kNonce,
      [&](const base::Context&, std::string_view operation, std::string_view,
          std::string_view) -> base::Result<nlohmann::json> {
        if (operation == "prepare_drain") {
          entered.Fire();
          release.Wait();
        }
        return nlohmann::json::object();
      },
      clock);
  ASSERT_FALSE(server.Start());
  // This thread, Serve's, and the thread of one connection.
  auto limit = testsupport::ThreadPidsLimit::Enter(3);
  if (!limit) GTEST_SKIP() << "no pids limit on this machine: " << limit.error().message();
  auto [ctx, cancel] = base::WithCancel(base::Context::Background());
  base::Error served;
  // The lambda cannot capture structured bindings by name before C++20, so ctx is copied in with
  // an init-capture.
  std::thread serving([&, ctx = ctx] { served = server.Serve(ctx); });

  base::UniqueFd held = controltest::Connect(path);
  ASSERT_FALSE(base::WriteAll(held.Get(), Line(validRequest("req-1", "prepare_drain"))));
  // The held connection's thread is now blocked in the handler and uses the third of the three
  // tasks allowed.
  entered.Wait();
  // The server closes a connection it cannot serve at once, so nothing is written to
  // it; the line is logged before the close.
  base::UniqueFd dropped = controltest::Connect(path);
  EXPECT_EQ(controltest::ReadAll(dropped), "");
  EXPECT_TRUE(
      log.Contains("quorbel-worker: control connection dropped: start thread: resource temporarily "
                   "unavailable"));
  // Releasing the handler lets the held connection get its answer. Raising the limit to 4 then
  // leaves room for a new connection thread.
  release.Fire();
  EXPECT_NE(controltest::ReadAll(held).find("\"ok\":true"), std::string::npos);
  ASSERT_FALSE((*limit)->SetMax(4));
  EXPECT_NE(Exchange(path, Line(validRequest("req-3"))).find("\"ok\":true"), std::string::npos);

  cancel();
  serving.join();
  EXPECT_EQ(served, base::ErrCanceled);
  server.Close();
}

}  // namespace
