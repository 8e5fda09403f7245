// The ACP client's read loop against fake-acp: routing of responses, updates,
// agent requests and notifications; permission answers; line limits; bursts of log
// output; and prompts failed by their model provider's errors.
#include <sys/stat.h>

#include <atomic>
#include <chrono>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "base/concurrency/signal.h"
#include "base/text/strings.h"
#include "base/text/time.h"
#include "support/files.h"
#include "support/temp_dir.h"
#include "velmorrow/internal/acpclient/client_test_peer.h"
#include "velmorrow/internal/acpclient/errors.h"
#include "velmorrow/internal/acpclient/fake_acp.h"

namespace velmorrow::internal::acpclient {
namespace {

// 4 MiB. The Overlong case writes one byte more, and the expected message names this number,
// 4194304.
constexpr std::size_t kLineLimit = 4 << 20;

// The prompt sends `before`, then is answered once the fake got the client's answer
// to its own request: the stop reason is "outcome: " and the answer's outcome.
json promptThenAnswer(json before) {
  return {{"methods", {{"session/prompt", json::array({std::move(before)})}}},
          {"responses", json::array({json::array({json{
                            {"respond_to", "session/prompt"},
                            {"result", {{"stopReason", "outcome: {{result.outcome}}"}}}}})})}};
}

// The outcome a prompt of promptThenAnswer reports.
json reportedOutcome(const PromptReceipt& receipt) {
  // Only the text after the fixed prefix is parsed, so the outcome is compared as JSON rather than
  // as text.
  std::string_view reason = receipt.StopReason;
  reason.remove_prefix(std::string_view("outcome: ").size());
  return json::parse(reason);
}

// The default session ID is the one the client expects, so only another sessionID makes the
// request foreign. The request offers allow, which has a name, and deny, which has none.
json permissionRequest(json id = "perm-1", std::string_view sessionID = "sess-1") {
  return {{"send",
           {{"jsonrpc", "2.0"},
            {"id", std::move(id)},
            {"method", "session/request_permission"},
            {"params",
             {{"sessionId", sessionID},
              {"toolCall", {{"toolCallId", "t-1"}}},
              {"options",
               json::array({{{"optionId", "allow"}, {"name", "Allow"}, {"kind", "allow_once"}},
                            {{"optionId", "deny"}, {"kind", "reject_once"}}})}}}}}};
}

// The outcome the agent got for its permission request.
json permissionOutcome(const FakeACP& fake) {
  // The client's answer is the first received message that has a result and no method. Null means
  // the client sent no such answer.
  for (const json& message : fake.received()) {
    if (!message.contains("method") && message.contains("result"))
      return message["result"]["outcome"];
  }
  return nullptr;
}

// One handler setup and the outcome that both the fake and the prompt's stop reason must show.
struct PermissionCase {
  const char* name;
  // Null means no handler is set.
  PermissionHandler handler;
  json want;
  // How long the handler may take: longer than any test for a handler that answers
  // at once, so load cannot turn its answer into a late one.
  std::chrono::milliseconds decisionTime = std::chrono::minutes(1);
};

TEST(PermissionTest, TheHandlerChoosesAnOfferedOptionOrTheAgentGetsCancelled) {
  // Every case that cannot use the handler's choice ends as cancelled: no handler, a choice not
  // offered, a failed handler, or an answer that comes too late.
  const json cancelled = {{"outcome", "cancelled"}};
  std::vector<PermissionCase> cases = {
      {"NoHandler", nullptr, cancelled},
      {"OfferedIDWithBlanks",
       [](const base::Context&, const PermissionRequest& request) -> base::Result<std::string> {
         EXPECT_EQ(request.SessionID, "sess-1");
         EXPECT_EQ(request.ToolCall, (json{{"toolCallId", "t-1"}}));
         EXPECT_EQ(request.Options.at(0), (PermissionOption{"allow", "Allow", "allow_once"}));
         EXPECT_EQ(json::parse(request.Raw)["id"], "perm-1");
         // The expected outcome is allow, so the blanks around the choice are trimmed before it is
         // checked against the offered ids.
         return std::string(" allow \n");
       },
       {{"optionId", "allow"}, {"outcome", "selected"}}},
      {"NotOffered",
       [](const base::Context&, const PermissionRequest&) -> base::Result<std::string> {
         // "always" is neither allow nor deny, the two offered ids, so the client sends cancelled.
         return std::string("always");
       },
       cancelled},
      {"HandlerFails",
       [](const base::Context&, const PermissionRequest&) -> base::Result<std::string> {
         return base::Fail(base::New("no"));
       },
       cancelled},
      {"HandlerTooSlow",
       [](const base::Context& ctx, const PermissionRequest&) -> base::Result<std::string> {
         ctx.Done().Wait();  // Answers only once its time is up.
         return std::string("allow");
       },
       cancelled, std::chrono::milliseconds(200)},
  };
  for (const PermissionCase& c : cases) {
    SCOPED_TRACE(c.name);
    Options options;
    options.PermissionHandler = c.handler;
    // The case's decision time reaches the handler as the deadline of its context.
    options.ControlTimeout = c.decisionTime;
    FakeACP fake(promptThenAnswer(json::array({permissionRequest()})), options);
    fake.open();
    base::Result<PromptReceipt> receipt = fake.prompt();
    ASSERT_TRUE(receipt.has_value()) << receipt.error().message();
    // The outcome the prompt reports and the one the fake received must agree.
    EXPECT_EQ(reportedOutcome(*receipt), c.want);
    EXPECT_EQ(permissionOutcome(fake), c.want);
    EXPECT_EQ(fake.client->Close().message(), "");
  }
}

TEST(RoutingTest, OtherAgentRequestsAreRefusedWithTheirOwnID) {
  json request = {{"send",
                   {{"jsonrpc", "2.0"},
                    {"id", "x-7"},
                    {"method", "fs/read_text_file"},
                    {"params", json::object()}}}};
  FakeACP fake(promptThenAnswer(json::array({request})));
  fake.open();
  ASSERT_TRUE(fake.prompt().has_value());
  // Input 3 is the client's fourth line to the agent. -32601 is JSON-RPC's method-not-found code,
  // and the id x-7 is echoed back.
  EXPECT_EQ(fake.run.Inputs().at(3),
            R"({"error":{"code":-32601,"message":"unsupported client method: fs/read_text_file"},)"
            R"("id":"x-7","jsonrpc":"2.0"})"
            "\n");
  EXPECT_EQ(fake.client->Close().message(), "");
}

TEST(RoutingTest, AnIDIsEchoedExactlyAsWritten) {
  // The id 7.0 is written as a float.
  FakeACP fake(promptThenAnswer(json::array(
      {json{{"raw", R"({"jsonrpc":"2.0","id":7.0,"method":"terminal/create","params":{}})"}}})));
  fake.open();
  ASSERT_TRUE(fake.prompt().has_value());
  EXPECT_EQ(json::parse(fake.run.Inputs().at(3))["id"], 7.0);
  // The parsed comparison would also pass for 7, so this text search checks that the id goes back
  // as 7.0, as the agent wrote it.
  EXPECT_NE(fake.run.Inputs().at(3).find(R"("id":7.0,)"), std::string::npos);
  EXPECT_EQ(fake.client->Close().message(), "");
}

TEST(RoutingTest, NotificationsAndUnknownResponsesDoNotDisturbTheConnection) {
  // An answer to an id never used, a notification, and a message with only jsonrpc all come before
  // the real answer, and none of them fails the prompt.
  FakeACP fake(answers(
      "session/prompt",
      json::array(
          {json{{"raw", R"({"jsonrpc":"2.0","id":77,"result":{}})"}},
           json{{"send",
                 {{"jsonrpc", "2.0"}, {"method", "agent/status"}, {"params", {{"busy", true}}}}}},
           json{{"raw", R"({"jsonrpc":"2.0"})"}}, respond({{"stopReason", "end_turn"}})})));
  fake.open();
  base::Result<PromptReceipt> receipt = fake.prompt();
  ASSERT_TRUE(receipt.has_value()) << receipt.error().message();
  EXPECT_EQ(fake.client->Close().message(), "");
  fake.expectCommandsAnnounced();
  std::vector<std::string> methods;
  // Drains without blocking. A null event means the stream has closed.
  while (auto event = fake.client->Events()->TryRecv()) {
    if (!*event) break;
    EXPECT_EQ((*event)->Kind, EventKind::Notification);
    methods.push_back((*event)->Method);
  }
  // The message with only jsonrpc is queued as a notification with an empty method.
  EXPECT_EQ(methods, (std::vector<std::string>{"agent/status", ""}));
}

TEST(RoutingTest, ABadLineFailsEverythingWaitingAndStopsTheAgent) {
  struct Case {
    const char* name;
    json action;
    const char* want;
  };
  json foreignUpdate = {
      {"send",
       {{"jsonrpc", "2.0"},
        {"method", "session/update"},
        {"params",
         {{"sessionId", "other"}, {"update", {{"sessionUpdate", "agent_message_chunk"}}}}}}}};
  // Neither 0 nor the text "3" is taken as a response ID. An empty object is reported the same way
  // as an array.
  const Case cases[] = {
      {"IDZero",
       {{"raw", R"({"jsonrpc":"2.0","id":0,"result":{}})"}},
       "acp: protocol violation: response has invalid ID"},
      {"IDAsText",
       {{"raw", R"({"jsonrpc":"2.0","id":"3","result":{}})"}},
       "acp: protocol violation: response has invalid ID"},
      {"NotAnObject",
       {{"raw", "[1,2]"}},
       "acp: protocol violation: stdout line is not a JSON object"},
      {"EmptyObject", {{"raw", "{}"}}, "acp: protocol violation: stdout line is not a JSON object"},
      {"BadErrorObject",
       {{"raw", R"({"jsonrpc":"2.0","id":3,"error":"no"})"}},
       "acp: protocol violation: response error is invalid"},
      {"UpdateWithoutKind",
       {{"raw", R"({"jsonrpc":"2.0","method":"session/update","params":{"update":{"x":1}}})"}},
       "acp: protocol violation: session/update has no kind"},
      {"UpdateNotAnObject",
       {{"raw", R"({"jsonrpc":"2.0","method":"session/update","params":{"update":[]}})"}},
       "acp: protocol violation: session/update payload is invalid"},
      {"UpdateWithoutParams",
       {{"raw", R"({"jsonrpc":"2.0","method":"session/update"})"}},
       "acp: protocol violation: session/update params are invalid"},
      {"ForeignSession", foreignUpdate,
       R"(acp: session ID mismatch: expected "sess-1", received "other")"},
      {"ForeignPermission", permissionRequest("p", "other"),
       R"(acp: session ID mismatch: expected "sess-1", received "other")"},
      {"BadPermission",
       {{"raw",
         R"({"jsonrpc":"2.0","id":1,"method":"session/request_permission","params":{"options":{}}})"}},
       "acp: protocol violation: permission request params are invalid"},
  };
  // Every case sends one bad line during a prompt, and its error must reach both the prompt and
  // later calls.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    FakeACP fake(answers("session/prompt", json::array({c.action})));
    fake.open();
    base::Result<PromptReceipt> receipt = fake.prompt();
    ASSERT_FALSE(receipt.has_value());
    EXPECT_EQ(receipt.error().message(), c.want);
    // The agent was stopped: the connection ends, keeping its first failure.
    while (true) {
      // Recv blocks until an event arrives or the queue closes. Reading to the end shows the
      // connection closed after the failure.
      auto event = fake.client->Events()->Recv(base::Context::Background());
      if (!event || !*event) break;
    }
    // A later call fails with the same first error, not with a closed-connection error.
    base::Result<std::string> after = fake.client->NewSession(base::Context::Background(), {});
    ASSERT_FALSE(after.has_value());
    EXPECT_EQ(after.error().message(), c.want);
    EXPECT_EQ(fake.client->Close().message(), "");
  }
}

TEST(LineLimitTest, OutputThatIsNoLineFailsTheConnection) {
  struct Case {
    const char* name;
    json actions;
    const char* want;
  };
  const Case cases[] = {
      // 4 MiB and one byte without a line feed.
      {"Overlong",
       json::array({json{{"raw", "x"}, {"repeat", kLineLimit + 1}, {"newline", false}},
                    json{{"hang", true}}}),
       "acp: protocol violation: JSON line exceeds 4194304 bytes"},
      // Reported instead of the clean exit that follows.
      {"PartialLastLine",
       json::array({json{{"raw", R"({"jsonrpc":"2.0")"}, {"newline", false}}, json{{"exit", 0}}}),
       "acp: protocol violation: unterminated JSON line"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    FakeACP fake(answers("session/prompt", c.actions));
    fake.open();
    base::Result<PromptReceipt> receipt = fake.prompt();
    ASSERT_FALSE(receipt.has_value());
    EXPECT_EQ(receipt.error().message(), c.want);
    // Close returns an empty message even after the protocol failure.
    EXPECT_EQ(fake.client->Close().message(), "");
  }
}

// A log burst far beyond what the output queue holds, as opencode writes with its
// logs on, while the read loop is held: standard error is only a log, so what found no
// room is dropped, the prompt is answered as usual, and no log line is read torn.
TEST(OutputVolumeTest, AStandardErrorBurstCostsOnlyLogLines) {
  testsupport::TempDir sync;
  const std::string written = (sync.path() / "written").string();
  // A FIFO is used so that reading it blocks until the fake writes its notice once the burst is
  // out.
  ASSERT_EQ(::mkfifo(written.c_str(), 0600), 0);
  // 99 bytes plus a line feed, written 100000 times: some 10 MB on standard error.
  const std::string logLine(99, 'l');
  std::vector<std::string> classified;  // Only the log's thread adds to it.
  Options options;
  options.ProviderClassifier = [&](std::string_view line) -> std::optional<ProviderEvent> {
    classified.emplace_back(line);
    return std::nullopt;
  };
  options.ControlTimeout = std::chrono::minutes(1);
  // The handler blocks until the burst has been written, which keeps the prompt's answer waiting
  // while standard error floods.
  options.PermissionHandler = [&](const base::Context&,
                                  const PermissionRequest&) -> base::Result<std::string> {
    EXPECT_EQ(testsupport::ReadFileText(written), "done\n");  // Opens once the burst is out.
    return std::string("allow");
  };
  FakeACP fake(promptThenAnswer(json::array({permissionRequest(),
                                             json{{"stderr", logLine + "\n"}, {"repeat", 100000}},
                                             json{{"notify", written}}})),
               options);
  fake.open();
  base::Result<PromptReceipt> receipt = fake.prompt();
  ASSERT_TRUE(receipt.has_value()) << receipt.error().message();
  EXPECT_EQ(reportedOutcome(*receipt), (json{{"optionId", "allow"}, {"outcome", "selected"}}));
  // Dropped chunks show the burst overflowed. The loop below shows each line that did reach the
  // classifier arrived whole.
  EXPECT_GT(ClientTestPeer::Process(*fake.client)->DroppedOutputChunks(), 0u);
  EXPECT_EQ(fake.client->Close().message(), "");
  ASSERT_FALSE(classified.empty());
  for (const std::string& line : classified) ASSERT_EQ(line, logLine);
}

// A classifier slower than the agent's log (here: held until the prompt is answered,
// or a while at most) never holds the protocol back: the answer on standard output
// is read while standard error's lines wait or are dropped.
TEST(OutputVolumeTest, AHeldClassifierDoesNotHoldTheProtocolBack) {
  base::Signal answered;
  // A fixed deadline 20 s away keeps the classifier from waiting forever if the prompt is never
  // answered. It is longer than the prompt's own 10 s timeout.
  const auto heldUntil = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  Options options;
  options.ProviderClassifier = [&](std::string_view) -> std::optional<ProviderEvent> {
    (void)answered.WaitUntil(heldUntil);
    return std::nullopt;
  };
  FakeACP fake(
      answers("session/prompt", json::array({json{{"stderr", "log line\n"}, {"repeat", 10000}},
                                             respond({{"stopReason", "end_turn"}})})),
      options);
  fake.open();
  auto [ctx, cancel] = base::WithTimeout(base::Context::Background(), std::chrono::seconds(10));
  // The prompt must be answered within 10 s while the classifier is held.
  base::Result<PromptReceipt> receipt = fake.client->AwaitPrompt(ctx, fake.begin());
  cancel();
  // Fired only after the prompt returns, so every classifier call until then stays held. This
  // releases them.
  answered.Fire();
  EXPECT_TRUE(receipt.has_value()) << receipt.error().message();
  EXPECT_EQ(fake.client->Close().message(), "");
}

TEST(LineLimitTest, AnOverlongErrorLineIsDropped) {
  Options options;
  // With a classifier set, standard error is read in lines. The unterminated run of 4 MiB plus one
  // byte is over the limit, and the prompt still succeeds.
  options.ProviderClassifier = [](std::string_view) { return std::nullopt; };
  FakeACP fake(
      answers("session/prompt", json::array({json{{"stderr", "e"}, {"repeat", kLineLimit + 1}},
                                             json{{"stderr", "short line\n"}},
                                             respond({{"stopReason", "end_turn"}})})),
      options);
  fake.open();
  EXPECT_TRUE(fake.prompt().has_value());
  EXPECT_EQ(fake.client->Close().message(), "");
}

TEST(EventQueueTest, AFullQueueDropsAndCounts) {
  Options options;
  options.EventBuffer = 5000;  // Cut to 1024.
  std::string notification = R"({"jsonrpc":"2.0","method":"agent/tick","params":{}})";
  FakeACP fake(
      answers("session/prompt",
              json::array({json{{"raw", notification + "\n"}, {"repeat", 1100}, {"newline", false}},
                           respond({{"stopReason", "end_turn"}})})),
      options);
  fake.open();
  // 1100 notifications come in one write, ahead of the answer.
  ASSERT_TRUE(fake.prompt().has_value());
  // The session's commands announcement took one place before the prompt.
  EXPECT_EQ(fake.client->DroppedEvents(), 1 + 1100u - 1024u);
  EXPECT_EQ(fake.client->Close().message(), "");
}

// A classifier for log lines "<kind> <key> <RFC 3339 time> [message]".
std::optional<ProviderEvent> testClassifier(std::string_view line) {
  // Fields splits at whitespace. For "provider_error k1 <time> Quota", the kind is provider_error,
  // the key is k1, and the message is only the fourth field, so a message with spaces keeps just
  // its first word.
  std::vector<std::string> fields = base::Fields(line);
  if (fields.size() < 3) return std::nullopt;
  base::Result<base::Time> at = base::ParseRFC3339(fields[2]);
  // A line with fewer than three fields, or whose third field is not an RFC 3339 time, is not a
  // provider event.
  if (!at) return std::nullopt;
  ProviderEvent event{fields[0], base::UnixMilli(*at), fields[1], ""};
  if (fields.size() > 3) event.SafeMessage = fields[3];
  return event;
}

TEST(ProviderTest, AProviderErrorOfAStreamingPromptFailsItAndStopsTheAgent) {
  Options options;
  options.ProviderClassifier = testClassifier;
  // Both lines are stamped {{now}}, which puts the stream's start and its error inside the running
  // prompt.
  FakeACP fake(answers("session/prompt",
                       json::array({json{{"stderr", "primary_stream_started k1 {{now}}\n"}},
                                    json{{"stderr", "provider_error k1 {{now}} Quota\n"}},
                                    json{{"hang", true}}})),
               options);
  fake.open();
  base::Result<PromptReceipt> receipt = fake.prompt();
  ASSERT_FALSE(receipt.has_value());
  // The message carries the event's message, Quota, and the error can be read as a ProviderError.
  EXPECT_EQ(receipt.error().message(), "acp: provider request failed: Quota");
  EXPECT_TRUE(base::As<ProviderError>(receipt.error()) != nullptr);
  // The agent is stopped, so the connection ends.
  while (true) {
    auto event = fake.client->Events()->Recv(base::Context::Background());
    if (!event || !*event) break;
  }
  EXPECT_EQ(fake.client->Close().message(), "");
}

TEST(ProviderTest, ErrorsOfUnboundOrFinishedStreamsFailNothing) {
  Options options;
  options.ProviderClassifier = testClassifier;
  // First prompt: an error for a key never bound. Second prompt: its stream starts
  // and the prompt ends; the error comes with the third prompt.
  json scenario = {
      {"methods",
       {{"session/prompt",
         json::array({json::array({json{{"stderr", "provider_error never {{now}} Quota\n"}},
                                   respond({{"stopReason", "end_turn"}})}),
                      json::array({json{{"stderr", "primary_stream_started k2 {{now}}\n"}},
                                   respond({{"stopReason", "end_turn"}})}),
                      json::array({json{{"stderr", "provider_error k2 {{now}} Quota\n"}},
                                   respond({{"stopReason", "end_turn"}})})})}}}};
  FakeACP fake(scenario, options);
  fake.open();
  // All three prompts succeed. The first error's key was never bound, and k2's stream was bound to
  // prompt 2, whose interval had closed before the error came during prompt 3.
  for (int i = 0; i < 3; ++i) {
    SCOPED_TRACE(i);
    base::Result<PromptReceipt> receipt = fake.prompt();
    EXPECT_TRUE(receipt.has_value()) << receipt.error().message();
  }
  EXPECT_EQ(fake.client->Close().message(), "");
}

}  // namespace
}  // namespace velmorrow::internal::acpclient
