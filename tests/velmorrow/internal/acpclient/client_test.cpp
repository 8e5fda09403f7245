// The ACP client against fake-acp: options, the initialize handshake, creating and
// loading sessions with their authentication pass and confirmed configuration,
// writes to an agent that stops reading its input, and closing.
#include "velmorrow/internal/acpclient/client.h"

#include <gtest/gtest.h>

#include "base/concurrency/signal.h"
#include "velmorrow/internal/acpclient/errors.h"
#include "velmorrow/internal/acpclient/fake_acp.h"

namespace velmorrow::internal::acpclient {
namespace {

// Options with only the command set.
Options withCommand(std::vector<std::string> command) {
  Options options;
  options.Command = std::move(command);
  return options;
}

TEST(ClientNewTest, RefusesABadCommandBeforeAnythingStarts) {
  struct Case {
    const char* name;
    std::vector<std::string> command;
    const char* want;
  };
  const Case cases[] = {
      {"None", {}, "acp: invalid options: command is empty"},
      {"EmptyProgram", {""}, "acp: invalid options: command is empty"},
      {"NULInArgument",
       {"agent", std::string("a\0b", 3)},
       "acp: invalid options: command contains NUL"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // New refuses these before any process starts.
    base::Result<std::unique_ptr<Client>> built = Client::New(withCommand(c.command));
    ASSERT_FALSE(built.has_value());
    EXPECT_EQ(built.error().message(), c.want);
    EXPECT_TRUE(base::Is(built.error(), ErrInvalidOptions));
  }
}

TEST(ClientStartTest, InitializeSendsTheClientInfoAndKeepsTheAgentsAnswer) {
  json result = {{"protocolVersion", 1},
                 {"authMethods", json::array({{{"id", "login"}, {"name", "Log in"}}})},
                 {"agentInfo", {{"name", "fake"}}}};
  FakeACP fake(answers("initialize", json::array({respond(result)})));
  base::Result<InitializeResult> started = fake.start();
  ASSERT_TRUE(started.has_value()) << started.error().message();
  EXPECT_EQ(started->ProtocolVersion, 1);
  EXPECT_EQ(started->AuthMethods, (std::vector<AuthMethod>{{"login", "Log in", ""}}));
  // Raw keeps the agent's result as received.
  EXPECT_EQ(json::parse(started->Raw), result);
  // The first line the fake read: request id 1, keys in sorted order, one newline-terminated JSON
  // line.
  EXPECT_EQ(fake.run.Inputs().at(0),
            R"({"id":1,"jsonrpc":"2.0","method":"initialize","params":{"clientCapabilities":)"
            R"({"fs":{"readTextFile":false,"writeTextFile":false},"terminal":false},)"
            R"("clientInfo":{"name":"velmorrow","version":"1"},"protocolVersion":1}})"
            "\n");
  // Even after a successful Start, a second one is refused.
  base::Result<InitializeResult> again = fake.start();
  ASSERT_FALSE(again.has_value());
  EXPECT_TRUE(base::Is(again.error(), ErrAlreadyStarted));
  EXPECT_EQ(fake.client->Close().message(), "");
}

TEST(ClientStartTest, AnUnusableInitializeResultClosesTheClient) {
  struct Case {
    const char* name;
    json result;
    const char* want;
  };
  const Case cases[] = {
      {"Empty", json::object(), "acp: protocol violation: initialize returned no protocol version"},
      {"VersionAsText",
       {{"protocolVersion", "1"}},
       "acp: protocol violation: initialize returned no protocol version"},
      {"Version2", {{"protocolVersion", 2}}, "acp: unsupported protocol version: 2"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    FakeACP fake(answers("initialize", json::array({respond(c.result)})));
    base::Result<InitializeResult> started = fake.start();
    ASSERT_FALSE(started.has_value());
    // A missing, textual or unsupported version fails the start.
    EXPECT_EQ(started.error().message(), c.want);
    // Closed: the connection has ended and nothing more can be asked.
    EXPECT_TRUE(fake.client->Events()->Closed());
    // The failed start closed the connection, so later requests get ErrConnectionClosed.
    base::Result<std::string> session = fake.client->NewSession(base::Context::Background(), {});
    ASSERT_FALSE(session.has_value());
    EXPECT_TRUE(base::Is(session.error(), ErrConnectionClosed)) << session.error().message();
  }
}

TEST(ClientStartTest, AProgramThatCannotStartEndsTheConnection) {
  base::Result<std::unique_ptr<Client>> built =
      Client::New(withCommand({"/nonexistent/acp-agent"}));
  ASSERT_TRUE(built.has_value());
  base::Result<InitializeResult> started = (*built)->Start(base::Context::Background());
  ASSERT_FALSE(started.has_value());
  // rfind at position 0 checks that the message starts with the prefix.
  EXPECT_EQ(started.error().message().rfind("acp: start: ", 0), 0u) << started.error().message();
  EXPECT_TRUE((*built)->Events()->Closed());
  // Close on a client whose start failed still returns no error.
  EXPECT_EQ((*built)->Close().message(), "");
}

TEST(ClientSessionTest, NewSessionSendsTheFolderAndAnEmptyServerList) {
  FakeACP fake(answers("session/new", json::array({respond({{"sessionId", "s-1 "}})})));
  ASSERT_TRUE(fake.start().has_value());
  SessionOptions options;
  options.Meta = {{"trace", "t"}};
  base::Result<std::string> session = fake.client->NewSession(base::Context::Background(), options);
  ASSERT_TRUE(session.has_value()) << session.error().message();
  // The id is kept as received, trailing blank and all.
  EXPECT_EQ(*session, "s-1 ");
  EXPECT_EQ(fake.client->SessionID(), "s-1 ");
  // Index 1 is the request after initialize.
  json sent = fake.received().at(1);
  EXPECT_EQ(sent["method"], "session/new");
  EXPECT_EQ(sent["params"]["mcpServers"], json::array());
  EXPECT_EQ(sent["params"]["_meta"], (json{{"trace", "t"}}));
  // The working folder goes out as an absolute path.
  EXPECT_TRUE(std::filesystem::path(sent["params"]["cwd"].get<std::string>()).is_absolute());
  EXPECT_EQ(fake.client->Close().message(), "");
}

TEST(ClientSessionTest, ABlankSessionIDIsRefused) {
  FakeACP fake(answers("session/new", json::array({respond({{"sessionId", "  "}})})));
  ASSERT_TRUE(fake.start().has_value());
  base::Result<std::string> session = fake.client->NewSession(base::Context::Background(), {});
  ASSERT_FALSE(session.has_value());
  // A session ID that is blank once trimmed counts as no ID.
  EXPECT_EQ(session.error().message(),
            "acp: protocol violation: session/new returned no sessionId");
  EXPECT_EQ(fake.client->Close().message(), "");
}

// The refusal the fake gives: a JSON-RPC error whose message begins with "AUTHENTICATION
// REQUIRED".
json authenticationRequired() {
  return {{"respond",
           {{"error", {{"code", -32000}, {"message", "AUTHENTICATION REQUIRED: sign in"}}}}}};
}

json withTwoAuthMethods(json scenario) {
  // The first offered method has an empty id; the test at 785 shows the client authenticates with
  // "token" instead.
  scenario["methods"]["initialize"] = json::array({json::array({respond(
      {{"protocolVersion", 1},
       {"authMethods", json::array({{{"id", ""}}, {{"id", "token"}, {"name", "Token"}}})}})})});
  return scenario;
}

TEST(ClientSessionTest, AuthenticationRequiredMakesOnePassThenAsksAgain) {
  json scenario = withTwoAuthMethods(
      {{"methods",
        {{"session/new", json::array({json::array({authenticationRequired()}),
                                      json::array({respond({{"sessionId", "s-2"}})})})}}}});
  FakeACP fake(scenario);
  ASSERT_TRUE(fake.start().has_value());
  base::Result<std::string> session = fake.client->NewSession(base::Context::Background(), {});
  ASSERT_TRUE(session.has_value()) << session.error().message();
  EXPECT_EQ(*session, "s-2");
  // One authenticate between the two session/new requests.
  EXPECT_EQ(fake.methods(),
            (std::vector<std::string>{"initialize", "session/new", "authenticate", "session/new"}));
  EXPECT_EQ(fake.received().at(2)["params"], (json{{"methodId", "token"}}));
  EXPECT_EQ(fake.client->Close().message(), "");
}

TEST(ClientSessionTest, ASecondRefusalAfterAuthenticatingIsFinal) {
  json scenario = withTwoAuthMethods(
      {{"methods", {{"session/new", json::array({json::array({authenticationRequired()})})}}}});
  FakeACP fake(scenario);
  ASSERT_TRUE(fake.start().has_value());
  base::Result<std::string> session = fake.client->NewSession(base::Context::Background(), {});
  ASSERT_FALSE(session.has_value());
  EXPECT_EQ(session.error().message(),
            "acp: request failed: session/new: code -32000: AUTHENTICATION REQUIRED: sign in");
  // The agent's error stays reachable as an RPCError with its code.
  const auto* rpc = base::As<RPCError>(session.error());
  ASSERT_NE(rpc, nullptr);
  EXPECT_EQ(rpc->Code, -32000);
  // No second authenticate: the client makes one pass and then gives up.
  EXPECT_EQ(fake.methods(),
            (std::vector<std::string>{"initialize", "session/new", "authenticate", "session/new"}));
  EXPECT_EQ(fake.client->Close().message(), "");
}

TEST(ClientSessionTest, AFailedAuthenticationPassLeavesTheFirstFailure) {
  json scenario =
      withTwoAuthMethods({{"methods",
                           {{"session/new", json::array({json::array({authenticationRequired()})})},
                            {"authenticate", json::array({json::array({respond(nullptr)})})}}}});
  FakeACP fake(scenario);
  ASSERT_TRUE(fake.start().has_value());
  base::Result<std::string> session = fake.client->NewSession(base::Context::Background(), {});
  ASSERT_FALSE(session.has_value());
  // The session/new refusal is what the caller gets.
  EXPECT_TRUE(base::Is(session.error(), ErrRequestFailed));
  EXPECT_EQ(fake.methods(),
            (std::vector<std::string>{"initialize", "session/new", "authenticate"}));
  // The client is still usable.
  session = fake.client->NewSession(base::Context::Background(), {});
  EXPECT_FALSE(session.has_value());
  EXPECT_EQ(fake.client->Close().message(), "");
}

TEST(ClientSessionTest, AFailedLoadLeavesNoSessionForPrompts) {
  // A null load result is a protocol violation and leaves no session.
  FakeACP fake(answers("session/load", json::array({respond(nullptr)})));
  ASSERT_TRUE(fake.start().has_value());
  base::Error loaded = fake.client->LoadSession(base::Context::Background(), " s-9 ", {});
  EXPECT_EQ(loaded.message(), "acp: protocol violation: session/load returned a non-object result");
  base::Result<std::shared_ptr<PendingPrompt>> prompt =
      fake.client->BeginPrompt(base::Context::Background(), "hi", {});
  ASSERT_FALSE(prompt.has_value());
  // With no session, prompts are refused with ErrNoSession.
  EXPECT_TRUE(base::Is(prompt.error(), ErrNoSession));
  // The id goes out trimmed.
  EXPECT_EQ(fake.received().at(1)["params"]["sessionId"], "s-9");
  EXPECT_EQ(fake.client->Close().message(), "");
}

TEST(ClientSessionTest, LoadRefusesABlankID) {
  FakeACP fake(json::object());
  // The client is never started: blank and NUL IDs are refused before any request.
  for (const std::string& id : {std::string("  "), std::string("a\0b", 3)}) {
    base::Error loaded = fake.client->LoadSession(base::Context::Background(), id, {});
    EXPECT_EQ(loaded.message(), "acp: invalid options: session/load requires an exact session ID");
  }
}

TEST(ClientConfigTest, KeysAreSetInByteOrderAndConfirmed) {
  Options options;
  options.SessionConfig = {{"model", "m-1"}, {"mode", "fast"}};
  FakeACP fake(json::object(), options);
  fake.open();
  std::vector<json> sent = fake.received();
  ASSERT_EQ(sent.size(), 4u);
  // Sent in byte order: "mode" is a prefix of "model", so it goes first, at index 2, and model
  // follows at index 3.
  EXPECT_EQ(sent[2]["params"],
            (json{{"configId", "mode"}, {"sessionId", "sess-1"}, {"value", "fast"}}));
  EXPECT_EQ(sent[3]["params"]["configId"], "model");
  EXPECT_TRUE(fake.prompt().has_value());
  EXPECT_EQ(fake.client->Close().message(), "");
}

// Agents answer the setting of an option they do not offer with success and leave
// it unset, so only offered options are set; the session's offer is read on a load
// as on a create.
TEST(ClientConfigTest, OnlyOfferedKeysAreSet) {
  for (bool load : {false, true}) {
    SCOPED_TRACE(load ? "load" : "new");
    Options options;
    options.SessionConfig = {{"model", "m-1"}, {"mode", "fast"}};
    // The session offers "mode" and "allow_all" only, so "model" is never sent: three requests in
    // all.
    FakeACP fake(json{{"config_options", json::array({"mode", "allow_all"})}}, options);
    ASSERT_TRUE(fake.start().has_value());
    if (load) {
      EXPECT_EQ(fake.client->LoadSession(base::Context::Background(), "s-1", {}).message(), "");
    } else {
      EXPECT_TRUE(fake.client->NewSession(base::Context::Background(), {}).has_value());
    }
    std::vector<json> sent = fake.received();
    ASSERT_EQ(sent.size(), 3u);
    EXPECT_EQ(sent[2]["params"]["configId"], "mode");
    EXPECT_TRUE(fake.prompt().has_value());
    EXPECT_EQ(fake.client->Close().message(), "");
  }
}

TEST(ClientConfigTest, AnUnconfirmedKeyClosesTheClient) {
  struct Case {
    const char* name;
    std::map<std::string, std::string> config;
    json answer;
    const char* want;  // Empty: confirmed.
  };
  const Case cases[] = {
      {"KeyMissing",
       {{"model", "m-1"}},
       {{"configOptions", json::array()}},
       "acp: protocol violation: session configuration model=\"m-1\" was not confirmed"},
      {"OtherValue",
       {{"model", "m-1"}},
       {{"configOptions", json::array({{{"id", "model"}, {"currentValue", "m-2"}}})}},
       "acp: protocol violation: session configuration model=\"m-1\" was not confirmed"},
      {"NotAList",
       {{"model", "m-1"}},
       {{"configOptions", "model"}},
       "acp: protocol violation: invalid session configuration response"},
      {"EmptyValueMayBeMissing", {{"model", ""}}, json::object(), ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Options options;
    options.SessionConfig = c.config;
    FakeACP fake(answers("session/set_config_option", json::array({respond(c.answer)})), options);
    ASSERT_TRUE(fake.start().has_value());
    base::Result<std::string> session = fake.client->NewSession(base::Context::Background(), {});
    // An empty want marks the case expected to succeed.
    if (*c.want == '\0') {
      EXPECT_TRUE(session.has_value()) << session.error().message();
    } else {
      ASSERT_FALSE(session.has_value());
      EXPECT_EQ(session.error().message(), c.want);
      // An unconfirmed or unreadable answer closes the client.
      EXPECT_TRUE(fake.client->Events()->Closed());
    }
    EXPECT_EQ(fake.client->Close().message(), "");
  }
}

TEST(ClientConfigTest, TheLastAnswerMustStillHoldEveryKey) {
  Options options;
  options.SessionConfig = {{"a", "1"}, {"b", "2"}};
  // The second answer confirms "b" but no longer shows "a".
  json scenario = answers(
      "session/set_config_option",
      json::array(
          {respond({{"configOptions", json::array({{{"id", "{{params.configId}}"},
                                                    {"currentValue", "{{params.value}}"}}})}})}));
  scenario["config_options"] = {"a", "b"};
  FakeACP fake(scenario, options);
  ASSERT_TRUE(fake.start().has_value());
  base::Result<std::string> session = fake.client->NewSession(base::Context::Background(), {});
  ASSERT_FALSE(session.has_value());
  EXPECT_EQ(session.error().message(),
            "acp: protocol violation: final session configuration a=\"1\" was not confirmed");
}

// Answers of the agent's own requests and the client's lines that its input cannot
// take: far more than a pipe holds.
constexpr std::size_t kMoreThanAPipe = 1 << 20;

// Once its session exists the agent sends `request` and reads nothing more.
json thenReadsNothing(json request) {
  // The session/new answer, then the agent's own request, then a hang that reads nothing more.
  return answers("session/new", json::array({respond({{"sessionId", "sess-1"}}),
                                             {{"send", std::move(request)}},
                                             {{"hang", true}}}));
}

// A permission request whose one option's id is larger than a pipe holds, so the
// answer choosing it cannot be written.
json hugePermissionRequest() {
  // The option id alone is 1 MiB, so the answer that chooses it cannot be written while the agent
  // reads nothing.
  return {{"jsonrpc", "2.0"},
          {"id", "perm-1"},
          {"method", "session/request_permission"},
          {"params",
           {{"sessionId", "sess-1"},
            {"toolCall", {{"toolCallId", "t-1"}}},
            {"options", json::array({{{"optionId", std::string(kMoreThanAPipe, 'a')},
                                      {"kind", "allow_once"}}})}}}};
}

// Chooses the first option and says so.
PermissionHandler firstOptionChosen(base::Signal& decided) {
  // The handler holds the signal by reference; the signal must outlive the client.
  return [&decided](const base::Context&, const PermissionRequest& request) {
    decided.Fire();
    return base::Result<std::string>(request.Options.front().OptionID);
  };
}

TEST(ClientInputTest, ACancelGivesUpWhileTheReadLoopCannotWriteItsAnswer) {
  base::Signal decided;
  Options options;
  options.PermissionHandler = firstOptionChosen(decided);
  // A one-minute ControlTimeout keeps the blocked answer write from failing the connection during
  // the test.
  options.ControlTimeout = std::chrono::minutes(1);  // Longer than the test.
  // The agent asks for the permission during its prompt, as it does, and then reads
  // nothing more.
  FakeACP fake(answers("session/prompt",
                       json::array({{{"send", hugePermissionRequest()}}, {{"hang", true}}})),
               options);
  fake.open();
  (void)fake.begin();
  // Once the handler has decided, the read loop is trying to write its 1 MiB answer.
  decided.Wait();
  auto [ctx, cancel] =
      base::Scoped(base::WithTimeout(base::Context::Background(), std::chrono::milliseconds(200)));
  // Waiting for its turn behind the answer, or for room after it, the cancel ends
  // with its context; it may also have gone out just before the answer.
  base::Error err = fake.client->Cancel(ctx);
  // Either outcome is accepted; only a hang or another error fails.
  EXPECT_TRUE(!err || base::Is(err, base::ErrDeadlineExceeded)) << err.message();
  EXPECT_EQ(fake.client->Close().message(), "");
}

TEST(ClientInputTest, AnAnswerTheAgentDoesNotReadFailsTheConnectionAfterTheControlTimeout) {
  Options options;
  options.ControlTimeout = std::chrono::milliseconds(300);
  // A method the client does not offer, whose refusal names it: no decision to wait
  // for, and an answer larger than a pipe holds.
  FakeACP fake(thenReadsNothing(
                   {{"jsonrpc", "2.0"}, {"id", 7}, {"method", std::string(kMoreThanAPipe, 'm')}}),
               options);
  fake.open();
  fake.client->Done().Wait();
  // After the 300 ms ControlTimeout the stuck write fails the whole connection.
  EXPECT_EQ(fake.client->Failure().message(),
            "acp: connection closed: stdin write: context deadline exceeded");
  EXPECT_EQ(fake.client->Close().message(), "");
}

TEST(ClientInputTest, APromptTheAgentDoesNotReadGivesUpAfterTheControlTimeout) {
  Options options;
  options.ControlTimeout = std::chrono::milliseconds(300);
  FakeACP fake(
      answers("session/new", json::array({respond({{"sessionId", "sess-1"}}), {{"hang", true}}})),
      options);
  fake.open();
  // A caller without a deadline: the write's own bound starts only as it begins, so
  // the line is always cut off by the full pipe, never refused before it is tried.
  base::Result<std::shared_ptr<PendingPrompt>> pending =
      fake.client->BeginPrompt(base::Context::Background(), std::string(kMoreThanAPipe, 'p'), {});
  ASSERT_FALSE(pending.has_value());
  EXPECT_EQ(pending.error().message(),
            "acp: connection closed: stdin write: context deadline exceeded");
  // The failure is still a deadline error, although the caller's context had none.
  EXPECT_TRUE(base::Is(pending.error(), base::ErrDeadlineExceeded));
  // Part of the line went out, so the connection is over and the agent stopped.
  fake.client->Done().Wait();
  EXPECT_EQ(fake.client->Close().message(), "");
}

TEST(ClientCloseTest, CloseBeforeStartAndCloseTwiceSucceed) {
  FakeACP idle(json::object());
  EXPECT_EQ(idle.client->Close().message(), "");
  // Close before Start closes the event stream.
  EXPECT_TRUE(idle.client->Events()->Closed());
  base::Result<InitializeResult> started = idle.start();
  ASSERT_FALSE(started.has_value());
  // A closed client cannot be started.
  EXPECT_TRUE(base::Is(started.error(), ErrAlreadyStarted));

  FakeACP fake(json::object());
  fake.open();
  EXPECT_EQ(fake.client->Close().message(), "");
  // A second Close also returns no error.
  EXPECT_EQ(fake.client->Close().message(), "");
}

}  // namespace
}  // namespace velmorrow::internal::acpclient
