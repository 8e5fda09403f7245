// The app-server connection against the fake codex program: the handshake,
// request ids and their strict matching, failures of one request against those of
// a whole connection, generations, server requests, and closing.
#include "velmorrow/codex/appserver/client.h"

#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <optional>
#include <thread>

#include <gtest/gtest.h>

#include "base/concurrency/context.h"
#include "base/concurrency/signal.h"
#include "base/system/fd.h"
#include "support/files.h"
#include "support/temp_dir.h"
#include "velmorrow/codex/appserver/client_test_peer.h"
#include "velmorrow/codex/appserver/errors.h"
#include "velmorrow/codex/appserver/fake_app_server.h"
#include "velmorrow/internal/nativeproc/errors.h"
#include "velmorrow/internal/nativeproc/process.h"
#include "velmorrow/internal/nativeproc/test_helpers.h"

namespace velmorrow::codex::appserver {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;
using Peer = ClientTestPeer;
using testing_support::answer;
using testing_support::failure;
using testing_support::Harness;
using testing_support::onEvery;
using testing_support::raw;
using testing_support::send;

TEST(ClientConnectTest, HandshakeThenRequestsWithoutJSONRPCMember) {
  json scenario = onEvery("initialize", json::array({answer({{"userAgent", "fake/1"}})}));
  Options options;
  options.ClientName = "quorbel-worker";
  options.ClientVersion = "2";
  Harness h(scenario, options);
  EXPECT_EQ(h.connect(), (json{{"userAgent", "fake/1"}}));
  ASSERT_TRUE(h.request("ping", {{"n", 1}}));
  std::vector<json> frames = h.frames();
  ASSERT_EQ(frames.size(), 3u);
  EXPECT_EQ(frames[0], (json{{"id", 1},
                             {"method", "initialize"},
                             {"params",
                              {{"clientInfo", {{"name", "quorbel-worker"}, {"version", "2"}}},
                               {"capabilities", {{"experimentalApi", true}}}}}}));
  EXPECT_EQ(frames[1], (json{{"method", "initialized"}, {"params", json::object()}}));
  EXPECT_EQ(frames[2], (json{{"id", 2}, {"method", "ping"}, {"params", {{"n", 1}}}}));
}

TEST(ClientConnectTest, DefaultClientInfoAndASecondConnectIsRefused) {
  Harness h(json::object());
  h.connect();
  EXPECT_EQ(h.frames()[0]["params"]["clientInfo"],
            (json{{"name", "velmorrow"}, {"version", "0.1.0"}}));
  auto again = h.client->Connect(Harness::ctx());
  EXPECT_EQ(failure(again), "codex app-server: connection failed: connection is already active");
  EXPECT_TRUE(h.request("ping"));  // The connection is untouched.
}

TEST(ClientConnectTest, NotConnectedAndAProgramThatCannotStart) {
  std::unique_ptr<Client> client = New({});
  EXPECT_EQ(failure(Peer::Request(*client, Harness::ctx(), "ping", json::object())),
            "codex app-server: connection failed: not connected");
  EXPECT_FALSE(client->Close(Harness::ctx()));
  EXPECT_EQ(Peer::Generation(*client), 0u);  // Nothing to close: nothing changes.

  Options options;
  options.Command = {"/does/not/exist"};
  std::unique_ptr<Client> missing = New(options);
  auto connected = missing->Connect(Harness::ctx());
  EXPECT_EQ(failure(connected).rfind("codex app-server: connection failed: start: nativeproc: "
                                     "invalid start request: start: ",
                                     0),
            0u)
      << failure(connected);
  EXPECT_EQ(failure(Peer::Request(*missing, Harness::ctx(), "ping", json::object())),
            "codex app-server: connection failed: not connected");
}

TEST(ClientGenerationTest, ReconnectIgnoresStaleLinesAndIDsKeepCounting) {
  // On the end of its input the first process writes a notification and an answer
  // for a request nobody sent; both belong to the closed connection.
  json scenario = {{"on_eof", json::array({json{{"send", {{"method", "stale/event"}}}},
                                           raw(R"({"id":999,"result":{}})"), json{{"exit", 0}}})}};
  Harness h(scenario);
  h.connect();
  ASSERT_TRUE(h.request("ping"));
  EXPECT_FALSE(h.client->Close(Harness::ctx()));
  ASSERT_TRUE(Peer::WaitThreads(*h.client));  // The old read loop has read everything.
  h.connect();
  EXPECT_TRUE(h.request("ping")) << "a stale line failed the new connection";
  auto [expired, cancel] = base::WithCancel(base::Context::Background());
  cancel();
  auto event = h.client->NextEvent(expired);
  EXPECT_TRUE(!event && IsRecovery(event.error(), kEventTimeout));

  std::vector<int> ids;
  for (const json& frame : h.frames())
    if (frame.contains("id")) ids.push_back(frame["id"].get<int>());
  EXPECT_EQ(ids, (std::vector<int>{1, 2, 3, 4}));
}

TEST(ClientRequestTest, AnAbandonedRequestDropsItsLateAnswer) {
  json scenario = {
      {"methods",
       {{"slow", json::array({json::array()})},
        {"ping",
         json::array({json::array({json{{"respond_to", "slow"}, {"result", {{"late", true}}}},
                                   answer({{"pong", true}})})})}}}};
  Harness h(scenario);
  h.connect();
  auto [ctx, cancel] = base::WithTimeout(base::Context::Background(), 50ms);
  auto slow = Peer::Request(*h.client, ctx, "slow", json::object());
  cancel();
  EXPECT_EQ(failure(slow),
            "codex app-server: recovery required: response_timeout_outcome_unknown: slow: context "
            "deadline exceeded");
  auto ping = h.request("ping");
  ASSERT_TRUE(ping) << failure(ping);
  EXPECT_EQ(*ping, (json{{"pong", true}}));
  EXPECT_TRUE(h.request("ping"));  // Still healthy.
}

TEST(ClientRequestTest, ARequestTheAppServerDoesNotReadGivesUpWithItsContext) {
  // After its first answer the app-server reads nothing more.
  Harness h(onEvery("stall", json::array({answer(json::object()), json{{"hang", true}}})));
  h.connect();
  ASSERT_TRUE(h.request("stall"));
  base::UniqueFd tap = Peer::OpenInputTap(*h.client);
  ASSERT_TRUE(tap) << "open input tap";
  auto [ctx, cancel] = base::WithCancel(base::Context::Background());
  // The context ends only once the line has begun to go out.
  std::thread cutter([&tap, cancel = cancel] {
    char first = 0;
    EXPECT_EQ(::read(tap.Get(), &first, 1), 1);
    EXPECT_EQ(first, '{');
    cancel();
  });
  // Far more than a pipe holds, so the write itself has to wait.
  auto unread = Peer::Request(*h.client, ctx, "big", {{"text", std::string(1 << 20, 'x')}});
  cutter.join();
  EXPECT_EQ(failure(unread), "codex app-server: connection failed: write: context canceled");
  // Part of the line went out: the connection is over.
  EXPECT_EQ(failure(h.request("ping")),
            "codex app-server: connection failed: write: context canceled");
  EXPECT_FALSE(h.client->Close(Harness::ctx()));
}

TEST(ClientRequestTest, ARequestWhoseContextEndedBeforeItsFirstByteLeavesTheConnection) {
  Harness h(onEvery("ping", json::array({answer({{"pong", true}})})));
  h.connect();
  auto [ctx, cancel] = base::WithCancel(base::Context::Background());
  cancel();
  EXPECT_EQ(failure(Peer::Request(*h.client, ctx, "ping", json::object())),
            "codex app-server: recovery required: response_timeout_outcome_unknown: ping: context "
            "canceled");
  auto ping = h.request("ping");
  ASSERT_TRUE(ping) << failure(ping);
  EXPECT_EQ(*ping, (json{{"pong", true}}));
  EXPECT_EQ(h.paramsOf("ping").size(), 1u);  // The refused request never went out.
}

TEST(ClientRequestTest, IDsMatchOnlyAsWritten) {
  struct Case {
    const char* name;
    const char* answer;  // For the request with id 2.
    const char* want;
  };
  const Case cases[] = {
      {"Fraction", R"({"id":2.0,"result":{}})",
       "codex app-server: protocol violation: response for unknown id 2.0"},
      {"Text", R"({"id":"2","result":{}})",
       "codex app-server: protocol violation: response for unknown id \"2\""},
      {"BooleanID", R"({"id":true,"result":{}})",
       "codex app-server: protocol violation: invalid request id"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Harness h(onEvery("ping", json::array({raw(c.answer)})));
    h.connect();
    EXPECT_EQ(failure(h.request("ping")), c.want);
    EXPECT_EQ(failure(h.request("again")), c.want);  // The connection failed with it.
  }
}

TEST(ClientRequestTest, MalformedAnswersFailOnlyTheirRequest) {
  struct Case {
    const char* name;
    const char* answer;
    std::optional<json> wantResult;
    const char* wantFailure;
  };
  const Case cases[] = {
      {"ResultAndError", R"({"id":{{id}},"result":{},"error":{"code":1}})", std::nullopt,
       "codex app-server: protocol violation: response must contain exactly one result or error"},
      {"Neither", R"({"id":{{id}}})", std::nullopt,
       "codex app-server: protocol violation: response must contain exactly one result or error"},
      {"ResultNotObject", R"({"id":{{id}},"result":5})", std::nullopt,
       "codex app-server: protocol violation: result is not an object"},
      {"NullResult", R"({"id":{{id}},"result":null})", json::object(), ""},
      {"RPCError", R"({"id":{{id}},"error":{"code":-32601,"message":"no such method"}})",
       std::nullopt, "codex app-server: JSON-RPC error: -32601: no such method"},
      {"FractionCode", R"({"id":{{id}},"error":{"code":1.5,"message":7}})", std::nullopt,
       "codex app-server: JSON-RPC error: 0: "},
      {"ErrorNotObject", R"({"id":{{id}},"error":"bad"})", std::nullopt,
       "codex app-server: JSON-RPC error: 0: "},
      {"NumericMethodIsAResponse", R"({"id":{{id}},"method":42,"result":{"ok":1}})",
       json{{"ok", 1}}, ""},
      {"TwoObjectsOnALine", R"({"id":{{id}},"result":{"n":1}} {"id":{{id}},"result":{"n":2}})",
       json{{"n", 1}}, ""},
      {"BlankLinesAround", "\n   \n{\"id\":{{id}},\"result\":{}}\n\t", json::object(), ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Harness h(onEvery("ping", json::array({raw(c.answer)})));
    h.connect();
    auto result = h.request("ping");
    if (c.wantResult) {
      ASSERT_TRUE(result) << failure(result);
      EXPECT_EQ(*result, *c.wantResult);
    } else {
      EXPECT_EQ(failure(result), c.wantFailure);
    }
    EXPECT_TRUE(h.request("other")) << "the connection failed";
  }
}

TEST(ClientRequestTest, RPCErrorKeepsItsData) {
  Harness h(onEvery("ping", json::array({raw(R"({"id":{{id}},"error":{"code":3,"data":null}})")})));
  h.connect();
  auto result = h.request("ping");
  ASSERT_FALSE(result);
  const auto* rpc = base::As<RPCError>(result.error());
  ASSERT_NE(rpc, nullptr);
  EXPECT_EQ(rpc->Code, 3);
  EXPECT_EQ(rpc->Data, "null");
}

TEST(ClientEndOfOutputTest, TruncatedFrameThenUnexpectedEOF) {
  struct Case {
    const char* name;
    json actions;
    const char* want;
  };
  const Case cases[] = {
      {"Truncated",
       json::array(
           {json{{"raw", R"({"id":{{id}},"result":{}})"}, {"newline", false}}, json{{"exit", 0}}}),
       "codex app-server: protocol violation: truncated JSON-RPC frame"},
      {"Exit", json::array({json{{"exit", 3}}}),
       "codex app-server: connection failed: unexpected EOF"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Harness h(onEvery("ping", c.actions));
    h.connect();
    EXPECT_EQ(failure(h.request("ping")), c.want);
    EXPECT_EQ(failure(h.request("later")), c.want);
    EXPECT_FALSE(h.client->Close(Harness::ctx()));
    h.connect();  // A closed client connects again.
    EXPECT_TRUE(h.request("fine"));
  }
}

// Output that comes faster than the read loop takes it waits in the pipe: every
// notification of a flood larger than the output queue holds is read.
TEST(ClientEndOfOutputTest, AFloodOfNotificationsIsReadWhole) {
  constexpr int kNotifications = 1000;
  const std::string pad(10000, 'p');
  Harness h(onEvery(
      "ping", json::array({json{{"raw", R"({"method":"noise","params":{"pad":")" + pad + "\"}}\n"},
                                {"repeat", kNotifications},
                                {"newline", false}},
                           answer({})})));
  h.connect();
  // Parsing 10 MB takes a while under a sanitizer on a loaded machine.
  auto [ctx, cancel] = base::Scoped(base::WithTimeout(base::Context::Background(), 2min));
  ASSERT_TRUE(Peer::Request(*h.client, ctx, "ping", json::object()));
  for (int n = 0; n < kNotifications; ++n) {
    base::Result<Event> event = h.client->NextEvent(Harness::ctx());
    ASSERT_TRUE(event.has_value()) << n << ": " << event.error().message();
    ASSERT_EQ(event->Method, "noise");
  }
  EXPECT_TRUE(h.request("fine"));  // The connection is as healthy as before.
}

// Standard error is only a log: a burst far beyond what the output queue holds,
// written while the read loop is held, costs some of the log and nothing else.
TEST(ClientEndOfOutputTest, AStandardErrorBurstLeavesTheConnectionHealthy) {
  testsupport::TempDir sync;
  const std::string written = (sync.path() / "written").string();
  ASSERT_EQ(::mkfifo(written.c_str(), 0600), 0);
  json scenario = {
      {"on_eof", json::array({json{{"stderr", std::string(99, 'e') + "\n"}, {"repeat", 100000}},
                              json{{"notify", written}}, send({{"method", "after/burst"}}),
                              json{{"hang", true}}})}};
  Harness h(scenario);
  h.connect();
  std::shared_ptr<internal::nativeproc::OwnedProcess> process;
  {
    auto lock = Peer::Lock(*h.client);
    process = Peer::EndInputLocked(*h.client);
    EXPECT_EQ(testsupport::ReadFileText(written), "done\n");  // Opens once the burst is out.
  }
  base::Result<Event> event = h.client->NextEvent(Harness::ctx());
  ASSERT_TRUE(event.has_value()) << event.error().message();
  EXPECT_EQ(event->Method, "after/burst");
  EXPECT_GT(process->DroppedOutputChunks(), 0u);
}

TEST(ClientEndOfOutputTest, OverlongLineFailsTheConnection) {
  Options options;
  options.MaxLineBytes = 64;
  Harness h(onEvery("ping", json::array({raw(R"({"id":{{id}},"result":{"pad":")" +
                                             std::string(100, 'y') + "\"}}")})),
            options);
  h.connect();
  EXPECT_EQ(failure(h.request("ping")),
            "codex app-server: protocol violation: JSON-RPC frame exceeds 64 bytes");
}

TEST(ClientEndOfOutputTest, ALineFarLargerThanTheOutputQueueArrivesWhole) {
  // Thirty-two megabytes in one line, written as fast as the pipe takes them: the
  // read loop has to keep up with its chunks, or some are dropped and the connection
  // fails. The bulk is blank space after the answer, which the parser never sees.
  Harness h(onEvery("big", json::array({json{{"raw", R"({"id":{{id}},"result":{"pad":"end"}})"},
                                             {"newline", false}},
                                        json{{"raw", " "}, {"repeat", 32 << 20}}})));
  h.connect();
  // A bound against a hung test only: a loaded machine may take a while over the line.
  auto [ctx, cancel] = base::WithTimeout(base::Context::Background(), 5min);
  auto big = Peer::Request(*h.client, ctx, "big", json::object());
  cancel();
  ASSERT_TRUE(big) << failure(big);
  EXPECT_EQ(*big, (json{{"pad", "end"}}));
  auto after = h.request("ping");  // And the connection goes on.
  EXPECT_TRUE(after) << failure(after);
}

TEST(ClientEndOfOutputTest, KeepsOnlyTheTailOfStandardError) {
  Options options;
  options.StderrTailBytes = 8;
  Harness h(
      onEvery("ping", json::array({json{{"stderr", "first line\nlast bytes"}}, json{{"exit", 1}}})),
      options);
  h.connect();
  EXPECT_EQ(failure(h.request("ping")), "codex app-server: connection failed: unexpected EOF");
  EXPECT_EQ(h.client->StderrTail(), "st bytes");
}

// Server requests are only seen through a handler; this one hands each to the test.
struct RequestInbox {
  std::mutex mu;
  std::vector<ServerRequest> received;
  base::Signal first;
  RequestHandler handler() {
    return [this](const base::Context&,
                  const ServerRequest& request) -> base::Result<std::optional<ServerResponse>> {
      std::lock_guard lock(mu);
      received.push_back(request);
      first.Fire();
      return std::nullopt;
    };
  }
  ServerRequest takeFirst() {
    first.Wait();
    std::lock_guard lock(mu);
    return received.front();
  }
};

TEST(ClientServerRequestTest, RecordedThenAnsweredOnceWithTheIDAsSent) {
  RequestInbox inbox;
  Options options;
  options.ServerRequestHandler = inbox.handler();
  json scenario = {
      {"methods",
       {{"ping",
         json::array({json::array({raw(R"({"id":7.0,"method":"item/approve","params":[1]})"),
                                   answer(json::object())})})}}}};
  Harness h(scenario, options);
  h.connect();
  ASSERT_TRUE(h.request("ping"));
  ServerRequest request = inbox.takeFirst();
  EXPECT_EQ(request.ID, "7.0");
  EXPECT_EQ(request.Method, "item/approve");
  EXPECT_EQ(request.Params, json::object());
  EXPECT_EQ(request.Raw["method"], "item/approve");

  ServerResponse response;
  response.Result = {{"decision", "decline"}};
  EXPECT_FALSE(h.client->RespondServerRequest(request, response));
  auto twice = h.client->RespondServerRequest(request, response);
  EXPECT_EQ(twice.message(),
            "codex app-server: recovery required: server_request_id_mismatch: request is unknown "
            "or already answered");
  ASSERT_TRUE(h.request("sync"));  // Written after the answer, so logged after it.
  std::vector<std::string> frames = h.run.Inputs();
  EXPECT_NE(std::find(frames.begin(), frames.end(),
                      std::string(R"({"id":7.0,"result":{"decision":"decline"}})") + "\n"),
            frames.end());

  EXPECT_FALSE(h.client->Close(Harness::ctx()));
  h.connect();
  EXPECT_EQ(h.client->RespondServerRequest(request, response).message(),
            "codex app-server: recovery required: server_request_connection_mismatch: request "
            "belongs to a replaced connection");
}

TEST(ClientServerRequestTest, ARepeatedUnansweredIDFailsTheConnection) {
  json scenario = onEvery(
      "ping", json::array({raw(R"({"id":"s1","method":"approve"})"),
                           raw(R"({"id":"s1","method":"approve"})"), answer(json::object())}));
  Harness h(scenario);
  h.connect();
  EXPECT_EQ(failure(h.request("ping")),
            "codex app-server: protocol violation: duplicate server request id \"s1\"");
}

TEST(ClientServerRequestTest, AFailedHandlerFailsTheConnection) {
  Options options;
  options.ServerRequestHandler = [](const base::Context&, const ServerRequest&)
      -> base::Result<std::optional<ServerResponse>> { return base::Fail(base::New("boom")); };
  json scenario = {
      {"methods", {{"ping", json::array({json::array({raw(R"({"id":1,"method":"approve"})")})})}}}};
  Harness h(scenario, options);
  h.connect();
  EXPECT_EQ(failure(h.request("ping")),
            "codex app-server: connection failed: server request handler: boom");
}

// A full event list stops the reading: the app-server's output waits in its pipe.
// While a request awaits its answer the list takes as much again, so an answer behind
// fewer events than that arrives, and one behind more gives up; once the events are
// taken every one of them arrives, in order, and answers flow again. The list is full by
// its count of events or by the bytes they hold: an event about an item keeps a copy of
// that item beside its params, so its line counts twice.
TEST(ClientBackPressureTest, AFullEventListHoldsTheAppServerBackAndLosesNothing) {
  struct Case {
    const char* name;
    int events;
    std::size_t commandBytes;  // The length of each item's command.
    std::size_t maxEvents, maxBytes;
    bool answered;
  };
  const Case cases[] = {
      {"AnswerWithinTheRoomItIsGiven", 12, 2, 8, 0, true},
      {"AnswerBeyondTheRoomItIsGiven", 200, 2, 8, 0, false},
      // Twelve lines of some 4 KB, each counted twice: within the 128 KiB doubled room.
      {"AnswerWithinTheBytesItIsGiven", 12, 4000, 1000, 64 << 10, true},
      // Twenty-four: their lines alone would fit, but not what the events hold.
      {"AnswerBeyondTheBytesItIsGiven", 24, 4000, 1000, 64 << 10, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    testsupport::TempDir sync;
    const std::string written = (sync.path() / "written").string();
    ASSERT_EQ(::mkfifo(written.c_str(), 0600), 0);
    json started = {
        {"method", "item/started"},
        {"params",
         {{"threadId", "t1"},
          {"item",
           {{"type", "x"}, {"id", "c{{seq}}"}, {"command", std::string(c.commandBytes, 'x')}}}}}};
    json flood = json::array({answer(json::object()),
                              {{"stream",
                                {{"send", started},
                                 {"count", c.events},
                                 {"notify_after", c.events},
                                 {"notify", written}}}}});
    Options options;
    options.MaxQueuedEvents = c.maxEvents;
    options.MaxQueuedEventBytes = c.maxBytes;
    Harness h(onEvery("test/flood", flood), options);
    h.connect();
    ASSERT_TRUE(h.request("test/flood")) << "flood";
    EXPECT_EQ(testsupport::ReadFileText(written), "done\n");  // Opens once the fake wrote all.

    auto ping = h.request("test/ping");
    if (c.answered) {
      EXPECT_TRUE(ping) << failure(ping);
    } else {
      ASSERT_FALSE(ping);
      EXPECT_TRUE(IsRecovery(ping.error(), kResponseBehindQueuedEvents)) << failure(ping);
    }
    for (int i = 1; i <= c.events; ++i) {
      auto event = h.client->NextEvent(Harness::ctx());
      ASSERT_TRUE(event) << failure(event);
      EXPECT_EQ(event->ExecutionID(), "c" + std::to_string(i));
    }
    EXPECT_TRUE(h.request("test/ping")) << "answers flow again";
  }
}

TEST(ClientCloseTest, CloseDuringTheHandshake) {
  json scenario =
      onEvery("initialize", json::array({json{{"send", {{"method", "handshake/received"}}}}}));
  Harness h(scenario);
  std::optional<base::Result<json>> connected;
  std::thread connecting([&] { connected = h.client->Connect(Harness::ctx()); });
  // The fake has the initialize request once its notification arrives. A wait that
  // began before the connect started its generation is replaced; it then waits anew.
  for (;;) {
    auto event = h.client->NextEvent(Harness::ctx());
    if (event) break;
    ASSERT_TRUE(IsRecovery(event.error(), kConnectionReplaced)) << event.error().message();
  }
  EXPECT_FALSE(h.client->Close(Harness::ctx()));
  connecting.join();
  ASSERT_TRUE(connected);
  EXPECT_EQ(failure(*connected), "codex app-server: connection failed: connection is closing");
  EXPECT_EQ(failure(h.request("ping")),
            "codex app-server: connection failed: connection is closing");
}

TEST(ClientCloseTest, AFailedCloseRefusesConnectUntilAClosesSucceeds) {
  auto table = std::make_shared<internal::nativeproc::testing_support::ScriptedTable>();
  Options options;
  options.Supervision.Table = table;
  // The fake outlives its input, so only the stop can end it.
  Harness h({{"on_eof", json::array({json{{"hang", true}}})}}, options);
  h.connect();
  int pid = Peer::Process(*h.client)->LeaderIdentity().PID;
  table->SetScript(internal::nativeproc::testing_support::answerFor(
      "lstart=", pid, internal::nativeproc::PsOutput{1, "", "ps: unreadable"}));
  base::Error closed = h.client->Close(Harness::ctx());
  EXPECT_TRUE(base::Is(closed, internal::nativeproc::ErrIdentityUnknown)) << closed.message();
  EXPECT_EQ(failure(h.client->Connect(Harness::ctx())),
            "codex app-server: connection failed: connection is already active");

  table->SetScript(nullptr);
  EXPECT_FALSE(h.client->Close(Harness::ctx()));
  h.connect();
  EXPECT_TRUE(h.request("ping"));
}

}  // namespace
}  // namespace velmorrow::codex::appserver
