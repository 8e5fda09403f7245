/*
 * Tests the in-process fake backend over real HTTP. A fixture starts a fresh server for each test,
 * which a test can restart with other options, and sends requests through the HTTP client with a
 * 30-second timeout. Each test then checks statuses and bodies, the request log, fault hits or the
 * backend state. The tests cover request recording and waiting, routing and 404s, the order, kinds
 * and timing of faults, event numbering conflicts, re-offered poll commands, the token check,
 * control routes, stalled and concurrent clients, WebDAV through the gateway, head rewriting and a
 * taken port.
 */
#include "support/fake_backend/fake_backend_server.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/http/client.h"
#include "base/system/fd.h"
#include "support/method_gateway.h"
#include "support/temp_dir.h"

namespace fakebackend {
namespace {

class FakeBackendServerTest : public ::testing::Test {
 protected:
  // Every test starts with a server on default options: a free port, no token and no gateway.
  void SetUp() override { start({}); }

  void start(ServerOptions options) {
    // The old server is stopped and freed before the new one starts, so a test can switch options,
    // for example turn the gateway off, partway through.
    server_.reset();
    auto started = FakeBackendServer::Start(std::move(options));
    ASSERT_TRUE(started.has_value()) << started.error().message();
    server_ = std::move(*started);
  }

  base::http::Response send(const std::string& method, const std::string& target,
                            const std::string& body = "", base::http::HeaderList headers = {}) {
    base::http::Request request;
    request.Method = method;
    // URL() names the gateway when there is one, so the same helper reaches WebDAV routes.
    request.URL = server_->URL(target);
    request.Body = body;
    request.Headers = std::move(headers);
    request.Timeout = std::chrono::seconds(30);
    auto reply = http_.Do(base::Context::Background(), request);
    // A transport failure marks the test failed but still returns an empty Response, so the test
    // goes on to its later checks.
    EXPECT_TRUE(reply.has_value()) << reply.error().message();
    return reply ? *reply : base::http::Response{};
  }

  base::http::Client http_;
  std::unique_ptr<FakeBackendServer> server_;
};

TEST_F(FakeBackendServerTest, LogsRequestsInOrderWithTheirParts) {
  // The escaped "%2F" must stay as sent in both Target and Path. Header lookup ignores case
  // ("authorization" finds "Authorization"), and REMOTE_ADDR is one of the connection facts that
  // record drops.
  send("POST", "/worker/sessions/a%2Fb/events?x=1", R"({"a":1})",
       {{"Authorization", "Bearer t"}, {"Content-Type", "application/json"}});
  send("GET", "/me/files/f/content");
  auto log = server_->Log().All();
  ASSERT_EQ(log.size(), 2u);
  EXPECT_EQ(log[0].Method, "POST");
  EXPECT_EQ(log[0].Target, "/worker/sessions/a%2Fb/events?x=1");
  EXPECT_EQ(log[0].Path, "/worker/sessions/a%2Fb/events");
  EXPECT_EQ(log[0].Query, "x=1");
  EXPECT_EQ(log[0].Body, R"({"a":1})");
  EXPECT_EQ(log[0].Header("authorization"), "Bearer t");
  EXPECT_FALSE(log[0].HasHeader("REMOTE_ADDR"));
  EXPECT_EQ(server_->Log().Matching("GET", "/me/files/f/content").size(), 1u);
}

TEST_F(FakeBackendServerTest, WaitForFirstFindsAnEarlierOrALaterRequest) {
  // Builds a predicate that matches a logged request by its exact body.
  auto bodyIs = [](std::string body) {
    return [body](const RecordedRequest& request) { return request.Body == body; };
  };
  send("POST", "/worker/sessions/s1/output", "early");
  std::optional<RecordedRequest> early =
      server_->Log().WaitForFirst(bodyIs("early"), std::chrono::minutes(1));
  ASSERT_TRUE(early.has_value());
  EXPECT_EQ(early->Path, "/worker/sessions/s1/output");
  // With a zero timeout and no matching request yet, WaitForFirst returns empty at once.
  EXPECT_FALSE(server_->Log().WaitForFirst(bodyIs("late"), std::chrono::milliseconds(0)));
  // The late request is sent from another thread while WaitForFirst is already waiting for it.
  std::thread sender([this] { send("POST", "/worker/sessions/s1/output", "late"); });
  EXPECT_TRUE(server_->Log().WaitForFirst(bodyIs("late"), std::chrono::minutes(1)));
  sender.join();
}

TEST_F(FakeBackendServerTest, UnknownRouteIsA404Envelope) {
  base::http::Response reply = send("GET", "/nowhere");
  EXPECT_EQ(reply.Status, 404);
  EXPECT_EQ(nlohmann::json::parse(reply.Body)["code"], "not_found");
}

TEST_F(FakeBackendServerTest, ServesFilesByEscapedID) {
  server_->State().PutFile("a b", "content");
  // The file id "a b" is reached through its escaped form "%20", and an id with no file gets 404.
  base::http::Response reply = send("GET", "/me/files/a%20b/content");
  EXPECT_EQ(reply.Status, 200);
  EXPECT_EQ(reply.Body, "content");
  EXPECT_EQ(send("GET", "/me/files/other/content").Status, 404);
}

TEST_F(FakeBackendServerTest, FaultsApplyInOrderAndRunOut) {
  server_->AddFault({"GET", "/worker/poll"}, StatusFault(503, "busy", "try later"));
  Fault twice = StatusFault(409, "conflict", "");
  twice.Times = 2;
  server_->AddFault({"", "/worker/*"}, twice);
  EXPECT_EQ(send("GET", "/worker/poll").Status, 503);
  EXPECT_EQ(send("GET", "/worker/poll").Status, 409);
  EXPECT_EQ(send("POST", "/worker/register").Status, 409);
  EXPECT_EQ(send("GET", "/worker/poll").Status, 200);  // The poll route answers again.
  EXPECT_EQ(send("GET", "/me/x").Status, 404);
  EXPECT_EQ(server_->Log().Size(), 5u);
}

TEST(RouteMatchTest, StarStandsForOneSegmentOrAFinalRest) {
  struct Case {
    const char* Pattern;
    const char* Path;
    bool Matches;
  };
  // A '*' stands for exactly one non-empty segment, or for all the rest when it ends the pattern.
  // "//" gives an empty segment and an extra segment breaks the match, so both fail.
  const Case cases[] = {
      {"/worker/poll", "/worker/poll", true},
      {"/worker/poll", "/worker/polls", false},
      {"/worker/sessions/*", "/worker/sessions/s1/events", true},
      {"/worker/sessions/*/events", "/worker/sessions/s1/events", true},
      {"/worker/sessions/*/events", "/worker/sessions/s1/output", false},
      {"/worker/sessions/*/events", "/worker/sessions//events", false},
      {"/worker/sessions/*/events", "/worker/sessions/s1/x/events", false},
      {"/worker/sessions/*/turn-boundaries/*/session-executions/claim",
       "/worker/sessions/s1/turn-boundaries/b2/session-executions/claim", true},
      {"/worker/sessions/*/turn-boundaries/*/session-executions/claim",
       "/worker/sessions/s1/turn-boundaries/b2/session-executions/claims", false},
  };
  for (const Case& test : cases)
    EXPECT_EQ(RouteMatch({"POST", test.Pattern}).Matches("POST", test.Path), test.Matches)
        << test.Pattern << " against " << test.Path;
}

TEST_F(FakeBackendServerTest, FaultsRecordEachHit) {
  server_->AddFault({"GET", "/worker/sessions/*/state"}, StatusFault(503, "busy", ""));
  EXPECT_EQ(send("GET", "/worker/sessions/s1/state").Status, 503);
  const std::vector<FaultHit> hits = server_->Faults().Hits();
  ASSERT_EQ(hits.size(), 1u);
  // A hit records the path that was actually requested, not the pattern it matched.
  EXPECT_EQ(hits[0].Path, "/worker/sessions/s1/state");
  EXPECT_EQ(hits[0].Applied.Status, 503);
}

TEST_F(FakeBackendServerTest, FaultKinds) {
  Fault redirect;
  redirect.Kind = FaultKind::Redirect;
  // 200 is not a redirect status, so the fault sends 307.
  redirect.Status = 200;
  redirect.Location = "/elsewhere";
  server_->AddFault({"GET", "/r"}, redirect);
  base::http::Response moved = send("GET", "/r");
  EXPECT_EQ(moved.Status, 307);
  EXPECT_EQ(base::http::FindHeader(moved.Headers, "Location"), "/elsewhere");

  Fault big;
  big.Kind = FaultKind::Oversized;
  // The period is 2 and offset 299996 is even, so the last four bytes start at 'a': "abab".
  big.Size = 300000;
  big.Body = "ab";
  server_->AddFault({"GET", "/big"}, big);
  base::http::Response oversized = send("GET", "/big");
  EXPECT_EQ(oversized.Body.size(), 300000u);
  EXPECT_EQ(oversized.Body.substr(299996), "abab");

  Fault drop;
  drop.Kind = FaultKind::Drop;
  server_->AddFault({"GET", "/drop"}, drop);
  base::http::Request request;
  request.URL = server_->URL("/drop");
  // The status and headers arrive but the declared body never does, so the client reports an error
  // instead of a response.
  EXPECT_FALSE(http_.Do(base::Context::Background(), request).has_value());

  Fault lost;
  lost.Kind = FaultKind::LostReply;
  server_->AddFault({"POST", "/worker/commands/c1/receipt"}, lost);
  request.Method = "POST";
  request.URL = server_->URL("/worker/commands/c1/receipt");
  request.Body = "{}";
  EXPECT_FALSE(http_.Do(base::Context::Background(), request).has_value());
  // The client gets no reply, yet the receipt route ran and stored the receipt.
  EXPECT_EQ(server_->State().Executions().Receipts("c1").size(), 1u);
}

// What the backend took to answer is told apart from what its client took to ask.
TEST_F(FakeBackendServerTest, LogsWhenEachAnswerWasMade) {
  Fault slow;
  slow.Kind = FaultKind::Delay;
  slow.Delay = std::chrono::milliseconds(300);
  server_->AddFault({"GET", "/worker/poll"}, slow);
  // Only the first poll is delayed. Because send waits for each reply, the second request is
  // received after the first was answered.
  send("GET", "/worker/poll");
  send("GET", "/worker/poll");
  auto log = server_->Log().All();
  ASSERT_EQ(log.size(), 2u);
  ASSERT_TRUE(log[0].AnsweredAt.has_value());
  ASSERT_TRUE(log[1].AnsweredAt.has_value());
  EXPECT_GE(*log[0].AnsweredAt - log[0].ReceivedAt, slow.Delay);
  EXPECT_GE(log[1].ReceivedAt, *log[0].AnsweredAt);
  EXPECT_GE(*log[1].AnsweredAt, log[1].ReceivedAt);
}

TEST_F(FakeBackendServerTest, DelayedReplyGivesUpWhenTheServerStops) {
  Fault slow;
  slow.Kind = FaultKind::Delay;
  // Five minutes is far longer than the check below allows, so the test passes only if Stop cuts
  // the delay short.
  slow.Delay = std::chrono::minutes(5);
  server_->AddFault({"GET", "/slow"}, slow);
  std::thread client([this] {
    base::http::Request request;
    request.URL = server_->URL("/slow");
    (void)http_.Do(base::Context::Background(), request);
  });
  while (server_->Log().Size() == 0) std::this_thread::sleep_for(std::chrono::milliseconds(5));
  auto started = std::chrono::steady_clock::now();
  server_->Stop();
  client.join();
  EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::minutes(1));
}

// An event another writer added takes the log's next number: a batch numbered from it is
// a conflict that names the log's latest, and one numbered after it is kept.
TEST_F(FakeBackendServerTest, AnotherWritersEventTakesTheNextNumber) {
  // A batch with a single event, whose first_seq, last_seq and session_seq all equal first.
  auto batch = [](std::int64_t first, const std::string& id) {
    return nlohmann::json{{"batch_id", id},    {"session_id", "s1"},
                          {"log_epoch", 0},    {"first_seq", first},
                          {"last_seq", first}, {"events", {{{"session_seq", first}, {"text", id}}}}}
        .dump();
  };
  ASSERT_EQ(send("POST", "/worker/sessions/s1/events", batch(1, "b1")).Status, 200);
  // b1 took sequence 1, so the other writer's note takes 2 and a batch starting at 2 clashes with
  // it.
  EXPECT_EQ(server_->State().Events().AppendOwn("s1", {{"text", "note"}}), 2);
  base::http::Response conflict = send("POST", "/worker/sessions/s1/events", batch(2, "b2"));
  EXPECT_EQ(conflict.Status, 409);
  nlohmann::json refused = nlohmann::json::parse(conflict.Body);
  EXPECT_EQ(refused["code"], "session_event_conflict");
  EXPECT_EQ(refused["log_epoch"], 0);
  EXPECT_EQ(refused["latest_seq"], 2);
  // A batch starting at 3, right after the latest event, is accepted, and the log keeps b1, the
  // note and b3 in that order.
  EXPECT_EQ(send("POST", "/worker/sessions/s1/events", batch(3, "b3")).Status, 200);
  std::vector<std::string> texts;
  for (const nlohmann::json& event : server_->State().Events().Events("s1"))
    texts.push_back(event.value("text", ""));
  EXPECT_EQ(texts, (std::vector<std::string>{"b1", "note", "b3"}));
}

// Offered until claimed every few polls, a command goes out again until its execution
// is claimed or it is withdrawn.
TEST_F(FakeBackendServerTest, UnclaimedWorkIsOfferedAgainEveryFewPollsUntilWithdrawn) {
  // Trace with a re-offer every 2 polls: poll 1 sends all three; poll 2 sends none; poll 3
  // re-offers c1 and c2 but not c3, which has no execution; c2 is withdrawn, so poll 4 sends none
  // and poll 5 sends only c1; once e1 is claimed, nothing is re-offered.
  server_->State().Polls().OfferUntilClaimed(2);
  server_->State().OfferCommand({{"id", "c1"}, {"session_id", "s1"}, {"execution_id", "e1"}});
  server_->State().OfferCommand({{"id", "c2"}, {"session_id", "s1"}, {"execution_id", "e2"}});
  server_->State().OfferCommand({{"id", "c3"}, {"session_id", "s1"}});  // A stop: no claim.
  auto polled = [this] {
    std::vector<std::string> ids;
    const nlohmann::json reply = nlohmann::json::parse(send("GET", "/worker/poll").Body);
    for (const nlohmann::json& command : reply["commands"]) ids.push_back(command.value("id", ""));
    return ids;
  };
  using ids = std::vector<std::string>;
  EXPECT_EQ(polled(), (ids{"c1", "c2", "c3"}));
  EXPECT_EQ(polled(), ids{});
  EXPECT_EQ(polled(), (ids{"c1", "c2"}));
  server_->State().Polls().Withdraw("c2");
  EXPECT_EQ(polled(), ids{});
  EXPECT_EQ(polled(), ids{"c1"});
  EXPECT_EQ(send("POST", "/worker/session-executions/e1/claim",
                 R"({"claim_id":"k1","expected_revision":1})")
                .Status,
            200);
  EXPECT_EQ(polled(), ids{});
  EXPECT_EQ(polled(), ids{});
}

TEST_F(FakeBackendServerTest, AccountTokenIsChecked) {
  // Restarted with a token: the same file fetch gets 401 without the header and 200 with the exact
  // bearer value.
  start({.AccountToken = "secret"});
  server_->State().PutFile("f", "x");
  EXPECT_EQ(send("GET", "/me/files/f/content").Status, 401);
  EXPECT_EQ(send("GET", "/me/files/f/content", "", {{"Authorization", "Bearer secret"}}).Status,
            200);
}

TEST_F(FakeBackendServerTest, ControlRoutes) {
  testsupport::TempDir dir;
  // A state directory is needed here so that POST /_fake/dump can write state.json.
  start({.StateDir = dir.path()});
  EXPECT_EQ(send("PUT", "/_fake/files/f1", "bytes").Status, 200);
  EXPECT_EQ(
      send(
          "POST", "/_fake/faults",
          R"({"method":"GET","path":"/worker/poll","fault":{"kind":"status","status":418,"body":{"code":"teapot"}}})")
          .Status,
      200);
  // A fault of an unknown kind is refused with 400 and not added.
  EXPECT_EQ(send("POST", "/_fake/faults", R"({"fault":{"kind":"melt"}})").Status, 400);
  base::http::Response teapot = send("GET", "/worker/poll");
  EXPECT_EQ(teapot.Status, 418);
  // A JSON object given as the fault's body comes back as the serialized reply body.
  EXPECT_EQ(teapot.Body, R"({"code":"teapot"})");
  EXPECT_EQ(send("GET", "/me/files/f1/content").Body, "bytes");

  auto requests = nlohmann::json::parse(send("GET", "/_fake/requests").Body);
  // Only the teapot poll and the file fetch are logged; none of the control requests are.
  ASSERT_EQ(requests.size(), 2u);
  EXPECT_EQ(requests[0]["target"], "/worker/poll");
  EXPECT_GT(requests[0]["received_at"].get<double>(), 0);
  auto toFiles =
      nlohmann::json::parse(send("GET", "/_fake/requests?path=%2Fme%2Ffiles%2Ff1%2Fcontent").Body);
  ASSERT_EQ(toFiles.size(), 1u);
  EXPECT_EQ(toFiles[0]["target"], "/me/files/f1/content");
  auto state = nlohmann::json::parse(send("GET", "/_fake/state").Body);
  EXPECT_EQ(state["files"]["f1"]["size"], 5);
  EXPECT_EQ(send("POST", "/_fake/dump").Status, 200);
  EXPECT_TRUE(std::filesystem::exists(dir.path() / "state.json"));
  EXPECT_EQ(send("DELETE", "/_fake/faults").Status, 200);
  EXPECT_EQ(send("GET", "/worker/poll").Status, 200);

  // A command offered for the next poll, its execution awaiting the claim.
  EXPECT_EQ(send("POST", "/_fake/commands", "[]").Status, 400);
  EXPECT_EQ(
      send(
          "POST", "/_fake/commands",
          R"({"id":"c1","session_id":"s1","type":"start","execution_id":"e1","execution_revision":3})")
          .Status,
      200);
  auto polled = nlohmann::json::parse(send("GET", "/worker/poll").Body);
  ASSERT_EQ(polled["commands"].size(), 1u);
  EXPECT_EQ(polled["commands"][0]["id"], "c1");
  std::optional<fakebackend::FakeExecution> execution = server_->State().Executions().Get("e1");
  ASSERT_TRUE(execution.has_value());
  // A command that names an execution creates that execution as pending, with the revision and
  // command id it was given.
  EXPECT_EQ(execution->Phase, "pending");
  EXPECT_EQ(execution->Revision, 3);
  EXPECT_EQ(execution->CommandID, "c1");
}

// Offered until claimed, a command that names an execution goes out on every poll
// until that execution is claimed; one that names none goes once.
TEST_F(FakeBackendServerTest, CommandsOfferedUntilClaimedGoOutOnEveryPollUntilTheClaim) {
  // With no interval given, the command with an execution goes out on every poll until its claim,
  // while the stop command goes out once.
  server_->State().Polls().OfferUntilClaimed();
  server_->State().OfferCommand({{"id", "c1"}, {"session_id", "s1"}, {"execution_id", "e1"}});
  server_->State().OfferCommand({{"id", "c2"}, {"session_id", "s1"}, {"type", "stop"}});
  auto offered = [&] {
    const nlohmann::json polled = nlohmann::json::parse(send("GET", "/worker/poll").Body);
    std::vector<std::string> ids;
    for (const nlohmann::json& command : polled["commands"])
      ids.push_back(command["id"].get<std::string>());
    return ids;
  };
  EXPECT_EQ(offered(), (std::vector<std::string>{"c1", "c2"}));
  EXPECT_EQ(offered(), std::vector<std::string>{"c1"});
  EXPECT_EQ(send("POST", "/worker/session-executions/e1/claim",
                 R"({"claim_id":"k1","expected_revision":1})")
                .Status,
            200);
  EXPECT_EQ(offered(), std::vector<std::string>{});
}

// A client on a loaded machine may stall between its connect and its request, longer
// than the one second an idle connection is kept: its request is still answered.
TEST_F(FakeBackendServerTest, AClientThatStallsBeforeItsFirstRequestIsAnswered) {
  server_->State().PutFile("f", "x");
  // A raw socket is used so the test controls when, after connecting, the request is written.
  base::UniqueFd client(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  ASSERT_TRUE(client.Valid());
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(static_cast<std::uint16_t>(server_->port()));
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::connect(client.Get(), reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
  // 1500 ms is longer than the one-second keep-alive an idle connection gets.
  std::this_thread::sleep_for(std::chrono::milliseconds(1500));  // The stall itself.
  const std::string request =
      "GET /me/files/f/content HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n";
  ASSERT_EQ(::write(client.Get(), request.data(), request.size()),
            static_cast<ssize_t>(request.size()));
  std::string reply;
  char buffer[512];
  ssize_t n;
  while ((n = ::read(client.Get(), buffer, sizeof buffer)) > 0) reply.append(buffer, n);
  EXPECT_TRUE(reply.starts_with("HTTP/1.1 200")) << "reply: \"" << reply << "\"";
}

TEST_F(FakeBackendServerTest, ManyClientsAtOnce) {
  server_->State().PutFile("f", "x");
  std::vector<std::thread> clients;
  // Six threads each send ten requests, each thread with its own client, so all 60 requests must
  // be logged.
  for (int t = 0; t < 6; ++t)
    clients.emplace_back([this] {
      base::http::Client http;
      for (int i = 0; i < 10; ++i) {
        base::http::Request request;
        request.URL = server_->URL("/me/files/f/content");
        auto reply = http.Do(base::Context::Background(), request);
        EXPECT_TRUE(reply && reply->Status == 200);
      }
    });
  for (std::thread& client : clients) client.join();
  EXPECT_EQ(server_->Log().Size(), 60u);
}

TEST_F(FakeBackendServerTest, WebDAVMethodsThroughTheGateway) {
  start({.WebDAVMethods = true});
  // The storage routes take a token issued by the backend state with these scopes, not the account
  // token.
  std::string token = server_->State().Storage().IssueToken({"read", "write"});
  base::http::HeaderList headers{{"Authorization", "Bearer " + token}};
  // One connection carries them all: the gateway finds each request's end by its length.
  EXPECT_EQ(send("MKCOL", "/storage/dav/d", "", headers).Status, 201);
  EXPECT_EQ(send("PUT", "/storage/dav/d/f", "body", headers).Status, 201);
  headers.push_back({"Depth", "1"});
  base::http::Response listing = send("PROPFIND", "/storage/dav/d", "", headers);
  EXPECT_EQ(listing.Status, 207);
  // With Depth 1 the listing of d must include the file just put in it.
  EXPECT_NE(listing.Body.find("<D:href>/storage/dav/d/f</D:href>"), std::string::npos)
      << listing.Body;
  auto log = server_->Log().All();
  ASSERT_EQ(log.size(), 3u);
  EXPECT_EQ(log[0].Method, "MKCOL");
  EXPECT_EQ(log[2].Method, "PROPFIND");
  // The log shows the methods as the client sent them, and the gateway's header has been removed.
  EXPECT_FALSE(log[2].HasHeader(std::string(testsupport::kFakeMethodHeader)));

  // Without the gateway the HTTP library refuses the method itself.
  start({});
  // After the restart without a gateway, the library itself answers PROPFIND with 400.
  EXPECT_EQ(send("PROPFIND", "/storage/dav/d", "", headers).Status, 400);
}

TEST(MethodGatewayTest, RewritesOnlyMethodsTheLibraryRefuses) {
  struct Case {
    const char* name;
    std::string head, want;
  } cases[] = {
      {"Known", "PUT /x HTTP/1.1\r\nContent-Length: 3\r\n\r\n",
       "PUT /x HTTP/1.1\r\nContent-Length: 3\r\n\r\n"},
      {"NoBody", "MKCOL /d HTTP/1.1\r\nHost: h\r\n\r\n",
       "POST /d HTTP/1.1\r\nX-Fake-Method: MKCOL\r\nContent-Length: 0\r\nHost: h\r\n\r\n"},
      {"WithBody", "PROPFIND / HTTP/1.1\r\ncontent-length: 2\r\n\r\n",
       "POST / HTTP/1.1\r\nX-Fake-Method: PROPFIND\r\ncontent-length: 2\r\n\r\n"},
      {"NotARequest", "garbage\r\n\r\n", "garbage\r\n\r\n"},
  };
  for (const Case& c : cases) EXPECT_EQ(testsupport::RewriteRequestHead(c.head), c.want) << c.name;
}

TEST(FakeBackendListenTest, ATakenPortIsAClearFailure) {
  auto first = FakeBackendServer::Start();
  ASSERT_TRUE(first.has_value());
  // The second server asks for the first one's port and must fail with a message naming the
  // address.
  auto second = FakeBackendServer::Start({.Port = (*first)->port()});
  ASSERT_FALSE(second.has_value());
  EXPECT_EQ(second.error().message(),
            "listen on 127.0.0.1:" + std::to_string((*first)->port()) + ": cannot bind");
}

}  // namespace
}  // namespace fakebackend
