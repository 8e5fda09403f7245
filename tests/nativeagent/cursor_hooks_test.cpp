// The hook bridge over real loopback HTTP, relaying to a transport client that was
// never started (notifications reach it all the same).
#include "nativeagent/cursor_hooks.h"

#include <httplib.h>
#include <stdlib.h>
#include <sys/socket.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "base/system/fd.h"
#include "support/log_capture.h"
#include "support/raw_connection.h"
#include "velmorrow/cursor/pty/client.h"

namespace {

namespace pty = velmorrow::cursor::pty;
using nlohmann::json;

// Returns the text after "name=" in the first entry that starts with it, or "" when none does. The
// '=' in the prefix keeps names apart: for {"A=1", "AB=2"}, name "AB" skips "A=1" and returns "2".
std::string variable(const std::vector<std::string>& entries, const std::string& name) {
  for (const std::string& entry : entries)
    if (entry.starts_with(name + "=")) return entry.substr(name.size() + 1);
  return "";
}

// The head of a hook whose body of a million bytes is yet to come.
std::string headOfAMillionBytes(const std::string& authorization) {
  // Announces a body of 1000000 bytes but sends none. Tests use it to check that the bridge
  // answers from the head alone.
  return "POST /hook HTTP/1.1\r\nHost: 127.0.0.1\r\nAuthorization: " + authorization +
         "\r\nContent-Type: application/json\r\nContent-Length: 1000000\r\n\r\n";
}

// Each test gets a new bridge bound to session "sess-1" and the token read from that bridge's
// environment. The pty client runs /bin/true but is never started. Tests read its State() to learn
// whether a hook notification reached it.
class CursorHookBridgeTest : public testing::Test {
 protected:
  void SetUp() override {
    auto bridge = nativeagent::cursorHookBridge::New();
    // ASSERT inside SetUp only returns from SetUp, so a failed bridge still reaches each test body
    // and TearDown with bridge_ null.
    ASSERT_TRUE(bridge) << bridge.error().message();
    bridge_ = std::move(*bridge);
    environment_ = bridge_->environment("sess-1");
    token_ = variable(environment_, "QUORBEL_NATIVE_HOOK_TOKEN");
    // The client is not handed to the bridge here. Tests call setClient themselves, and
    // WithoutAClientCallbacksWait depends on its absence.
    auto client = pty::Client::New({.Executable = "/bin/true", .Model = "m"});
    ASSERT_TRUE(client);
    client_ = std::move(*client);
  }
  // A falsy result from close() means it reported no error.
  void TearDown() override { EXPECT_FALSE(bridge_->close()); }

  // An empty authorization sends no Authorization header at all. The path is arbitrary: hooks
  // posted to "/any/path" and to "/" are both accepted in these tests.
  httplib::Result post(const std::string& body, const std::string& authorization) {
    httplib::Client http("127.0.0.1", bridge_->port());
    httplib::Headers headers;
    if (!authorization.empty()) headers.emplace("Authorization", authorization);
    return http.Post("/any/path", headers, body, "application/json");
  }
  // Sends a hook with the fixture's valid bearer token.
  httplib::Result post(const json& hook) { return post(hook.dump(), "Bearer " + token_); }

  // These four members match the bridge's binding: provider cursor-agent and session sess-1. The
  // tests below change one member at a time to break the binding.
  static json hook(std::string event, json payload = json::object()) {
    return {{"event", std::move(event)},
            {"provider", "cursor-agent"},
            {"session_id", "sess-1"},
            {"payload", std::move(payload)}};
  }

  std::unique_ptr<nativeagent::cursorHookBridge> bridge_;
  std::vector<std::string> environment_;
  std::string token_;
  std::shared_ptr<pty::Client> client_;
};

TEST_F(CursorHookBridgeTest, TheEnvironmentHasTheFourEntriesInOrder) {
  ASSERT_EQ(environment_.size(), 4u);
  // The URL entry carries the bridge's own loopback port, so an agent reading the environment
  // knows where to post.
  EXPECT_EQ(environment_[0],
            "QUORBEL_NATIVE_HOOK_URL=http://127.0.0.1:" + std::to_string(bridge_->port()));
  EXPECT_TRUE(environment_[1].starts_with("QUORBEL_NATIVE_HOOK_TOKEN="));
  EXPECT_EQ(environment_[2], "QUORBEL_NATIVE_HOOK_PROVIDER=cursor-agent");
  EXPECT_EQ(environment_[3], "QUORBEL_NATIVE_HOOK_SESSION_ID=sess-1");
  // The token is 64 lowercase hex characters.
  ASSERT_EQ(token_.size(), 64u);
  EXPECT_EQ(token_.find_first_not_of("0123456789abcdef"), std::string::npos);

  // A second bridge must get its own port and its own token, so one bridge's token cannot be used
  // on another.
  auto other = nativeagent::cursorHookBridge::New();
  ASSERT_TRUE(other);
  EXPECT_NE(variable((*other)->environment("sess-1"), "QUORBEL_NATIVE_HOOK_TOKEN"), token_);
  EXPECT_NE((*other)->port(), bridge_->port());
}

TEST_F(CursorHookBridgeTest, StatusTable) {
  // Without a client, the accepted row would get 503 instead of 200.
  bridge_->setClient(client_);
  json fifth = hook("SessionStart");
  fifth["extra"] = 1;
  json otherProvider = hook("SessionStart");
  otherProvider["provider"] = "claude";
  json otherSession = hook("SessionStart");
  otherSession["session_id"] = "sess-2";
  json listPayload = hook("SessionStart");
  listPayload["payload"] = json::array();
  // The OverOneMebibyte row pads a valid hook with 1 << 20 = 1048576 spaces. Leading whitespace
  // still parses as JSON, so its 400 can only come from the size.
  struct Case {
    const char* name;
    std::string body;
    std::string authorization;
    int wantStatus;
    std::string wantBody;
  } cases[] = {
      {"TokenWithoutBearer", hook("SessionStart").dump(), token_, 401, "unauthorized"},
      {"NoAuthorization", hook("SessionStart").dump(), "", 401, "unauthorized"},
      {"WrongToken", hook("SessionStart").dump(), "Bearer " + std::string(64, '0'), 401,
       "unauthorized"},
      {"FifthMember", fifth.dump(), "", 400, "invalid Cursor hook"},
      {"TwoObjects", hook("Stop").dump() + hook("Stop").dump(), "", 400, "invalid Cursor hook"},
      {"NotJSON", "{", "", 400, "invalid Cursor hook"},
      {"PayloadNotAnObject", listPayload.dump(), "", 400, "invalid Cursor hook"},
      {"OverOneMebibyte", std::string(1 << 20, ' ') + hook("Stop").dump(), "", 400,
       "invalid Cursor hook"},
      {"OtherProvider", otherProvider.dump(), "", 403, "Cursor hook binding mismatch"},
      {"OtherSession", otherSession.dump(), "", 403, "Cursor hook binding mismatch"},
      {"UnknownEvent", hook("Notification").dump(), "", 400, "unknown Cursor hook"},
      {"ToolUseIsAccepted", hook("PostToolUse").dump(), "", 200, "{\"allowed\":true}"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Rows expecting 401 send their authorization exactly as given, so NoAuthorization sends no
    // header. Other rows with "" get the valid bearer token. TokenWithoutBearer sends the bare
    // token and gets 401, which shows the "Bearer " prefix is required.
    auto reply = post(c.body, c.authorization.empty() && c.wantStatus != 401 ? "Bearer " + token_
                                                                             : c.authorization);
    ASSERT_TRUE(reply);
    EXPECT_EQ(reply->status, c.wantStatus);
    EXPECT_EQ(reply->body, c.wantBody);
  }
  // Even the accepted PostToolUse row leaves the client not ready and without a session ID.
  pty::ClientState state = client_->State();
  EXPECT_FALSE(state.Ready);  // Nothing above reached the client.
  EXPECT_EQ(state.SessionID, "");
}

TEST_F(CursorHookBridgeTest, OnlyPostIsAccepted) {
  httplib::Client http("127.0.0.1", bridge_->port());
  httplib::Headers headers = {{"Authorization", "Bearer " + token_}};
  // A GET with the valid token is answered like a bad token, with 401 "unauthorized", not with a
  // method error.
  auto reply = http.Get("/", headers);
  ASSERT_TRUE(reply);
  EXPECT_EQ(reply->status, 401);
  EXPECT_EQ(reply->body, "unauthorized");
}

TEST_F(CursorHookBridgeTest, WithoutAClientCallbacksWait) {
  // A well-formed, authorized hook still gets 503 until setClient has been called.
  auto reply = post(hook("SessionStart"));
  ASSERT_TRUE(reply);
  EXPECT_EQ(reply->status, 503);
  EXPECT_EQ(reply->body, "Cursor hook client is not ready");
}

TEST_F(CursorHookBridgeTest, EventsReachTheClient) {
  bridge_->setClient(client_);
  // The payload's conversation_id and transcript_path become the client's SessionID and
  // TranscriptPath.
  auto started = post(hook(
      "SessionStart", {{"conversation_id", "chat-1"}, {"transcript_path", "/t/chat-1.jsonl"}}));
  ASSERT_TRUE(started);
  EXPECT_EQ(started->status, 200);
  EXPECT_EQ(started->get_header_value("Content-Type"), "application/json");
  EXPECT_EQ(started->body, "{\"allowed\":true}");
  pty::ClientState state = client_->State();
  EXPECT_TRUE(state.Ready);
  EXPECT_EQ(state.SessionID, "chat-1");
  EXPECT_EQ(state.TranscriptPath, "/t/chat-1.jsonl");

  // " Stop " is a stop: its identity update is seen.
  auto stopped = post(hook(" Stop ", {{"transcript_path", "/t/other.jsonl"}}));
  ASSERT_TRUE(stopped);
  EXPECT_EQ(stopped->status, 200);
  // Only the transcript path changes; the session stays chat-1.
  EXPECT_EQ(client_->State().TranscriptPath, "/t/other.jsonl");
}

TEST_F(CursorHookBridgeTest, ANotificationTheClientRefusesIsAConflict) {
  bridge_->setClient(client_);
  ASSERT_EQ(post(hook("SessionStart", {{"conversation_id", "chat-1"}}))->status, 200);
  // The client refuses the different conversation. Its error text is returned verbatim as the body
  // of the 409.
  auto reply = post(hook("SessionStart", {{"conversation_id", "chat-2"}}));
  ASSERT_TRUE(reply);
  EXPECT_EQ(reply->status, 409);
  EXPECT_EQ(reply->body, "cursor pty: session ID mismatch: expected chat-1 received chat-2");
}

TEST_F(CursorHookBridgeTest, AnEmptySessionBindsNothing) {
  auto unbound = nativeagent::cursorHookBridge::New();
  ASSERT_TRUE(unbound);
  // The bridge is bound to an empty session.
  std::string token = variable((*unbound)->environment(""), "QUORBEL_NATIVE_HOOK_TOKEN");
  (*unbound)->setClient(client_);
  json empty = hook("SessionStart");
  empty["session_id"] = "";
  httplib::Client http("127.0.0.1", (*unbound)->port());
  auto reply =
      http.Post("/", {{"Authorization", "Bearer " + token}}, empty.dump(), "application/json");
  ASSERT_TRUE(reply);
  EXPECT_EQ(reply->status, 403);
  EXPECT_FALSE(client_->State().Ready);
}

// A request without the token is turned away by its head: the bridge does not wait for
// a body that may never come.
TEST_F(CursorHookBridgeTest, AnUnauthorisedRequestIsRefusedBeforeItsBody) {
  // A raw socket lets the test send the head and then stop. ReadToEnd returns only once the bridge
  // closes the connection, without ever receiving the million bytes.
  base::UniqueFd socket = testsupport::ConnectLoopback(bridge_->port());
  ASSERT_TRUE(socket);
  ASSERT_FALSE(base::WriteAll(socket.Get(), headOfAMillionBytes("Bearer " + std::string(64, '0'))));
  std::string reply = testsupport::ReadToEnd(socket.Get());
  EXPECT_TRUE(reply.starts_with("HTTP/1.1 401 Unauthorized\r\n")) << reply;
  EXPECT_TRUE(reply.ends_with("\r\n\r\nunauthorized")) << reply;
}

// As many connections as the bridge serves at once, each sending its body a byte at a
// time, never keep the agent's own hook from being served.
TEST_F(CursorHookBridgeTest, SlowBodiesDoNotKeepTheAgentsHookWaiting) {
  bridge_->setClient(client_);
  constexpr int kSlowPeers = 8;
  std::vector<base::UniqueFd> slow;
  for (int i = 0; i < kSlowPeers; ++i) {
    slow.push_back(testsupport::ConnectLoopback(bridge_->port()));
    ASSERT_TRUE(slow.back());
    // Each peer's head carries a wrong token and one body byte ("{"), so the bridge's connections
    // are held open by bodies still arriving.
    ASSERT_FALSE(base::WriteAll(slow.back().Get(), headOfAMillionBytes("Bearer nothing") + "{"));
  }
  // Atomic because the trickle thread reads the flag while the main thread sets it.
  std::atomic<bool> served = false;
  // The peers' pace, not a synchronisation: each byte comes well within the bridge's
  // wait for the next one.
  std::thread trickle([&] {
    while (!served) {
      // MSG_NOSIGNAL turns a send to a connection the bridge has closed into an ignored error
      // instead of a SIGPIPE that would end the test.
      for (const base::UniqueFd& peer : slow) (void)::send(peer.Get(), " ", 1, MSG_NOSIGNAL);
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
  });
  auto reply = post(hook("PostToolUse"));
  // Set before join so the trickle loop ends after at most one more 100 ms sleep.
  served = true;
  trickle.join();
  ASSERT_TRUE(reply) << httplib::to_string(reply.error());
  EXPECT_EQ(reply->status, 200);
  // Every slow peer is still refused with 401 once it stops sending.
  for (const base::UniqueFd& peer : slow)
    EXPECT_TRUE(testsupport::ReadToEnd(peer.Get()).starts_with("HTTP/1.1 401 Unauthorized\r\n"));
}

TEST_F(CursorHookBridgeTest, DebugLinesWhenAsked) {
  testsupport::LogCapture logs;
  ::setenv("QUORBEL_NATIVE_HOOK_DEBUG", "1", 1);
  bridge_->setClient(client_);
  httplib::Client http("127.0.0.1", bridge_->port());
  // Debug output is decided per request by reading QUORBEL_NATIVE_HOOK_DEBUG. The final post, made
  // after the variable is unset, logs nothing, so five requests give four lines.
  http.Get("/", {{"Authorization", "Bearer " + token_}});
  post(hook(" Stop "));
  post(hook("Stop", {{"status", "done"}}));
  post("{", "Bearer " + token_);
  ::unsetenv("QUORBEL_NATIVE_HOOK_DEBUG");
  post(hook("Stop"));
  std::vector<std::string> lines = logs.Lines();
  // The four lines, in order: the rejected GET, " Stop ", Stop with its payload, and the
  // unparsable "{".
  ASSERT_EQ(lines.size(), 4u);
  EXPECT_NE(lines[0].find("quorbel-worker: rejected Cursor hook method=GET authorized=true"),
            std::string::npos);
  // The event name is logged verbatim, spaces included. An empty payload adds no payload= part.
  EXPECT_TRUE(lines[1].ends_with("quorbel-worker: received Cursor hook event= Stop \n"));
  EXPECT_TRUE(lines[2].ends_with(
      "quorbel-worker: received Cursor hook event=Stop payload={\"status\":\"done\"}\n"));
  EXPECT_NE(lines[3].find("quorbel-worker: invalid Cursor hook payload: json:"), std::string::npos);
  // No debug line may contain the token.
  for (const std::string& line : lines) EXPECT_EQ(line.find(token_), std::string::npos);
}

}  // namespace
