// The Cursor transport against fake-cursor in a real pseudo-terminal, with this
// test playing the hook bridge: each hook the fake posts is handed to the client.
#include "velmorrow/cursor/pty/client.h"

#include <httplib.h>

#include <chrono>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "base/concurrency/clock.h"
#include "base/concurrency/context.h"
#include "base/concurrency/signal.h"
#include "support/fake_agent_programs.h"
#include "support/files.h"
#include "support/loopback_server.h"
#include "velmorrow/cursor/pty/command.h"
#include "velmorrow/cursor/pty/errors.h"

namespace {

namespace pty = velmorrow::cursor::pty;
using nlohmann::json;
using namespace std::chrono_literals;

// A bound against a hung test, not a timing assertion.
constexpr auto kGenerous = 30s;

// The second element of the pair that WithTimeout returns is dropped, so only the kGenerous bound
// ends this context.
base::Context generous() { return base::WithTimeout(base::Context::Background(), kGenerous).first; }

// Wraps a list of fake actions as one JSON array, the shape each entry under a scenario's "turns"
// takes.
json turn(std::vector<json> actions) { return json(actions); }

// The fixture stands in for the hook bridge. A loopback HTTP server receives the hooks fake-cursor
// posts, and forward() hands each one to whichever client start() built last.
class CursorClientTest : public testing::Test {
 protected:
  void SetUp() override {
    // The handler matches every POST path and is registered before Start, so the first hook the
    // fake posts already finds it.
    hooks_.server().Post(".*", [this](const httplib::Request& request,
                                      httplib::Response& response) { forward(request, response); });
    hooks_.Start();
  }
  // The agent first, then the hook server: no hook handler may outlive the members
  // it uses.
  void TearDown() override {
    // Close's error is dropped here; tests that care about it check Close themselves. The call is
    // skipped when start() never built a client.
    if (client_) (void)client_->Close();
    hooks_.Stop();
  }

  // A client for fake-cursor running `scenario`.
  pty::Client& start(json scenario, pty::Options options = {}) {
    // Emplacing replaces any earlier run. Each call, including each loop iteration in the table
    // tests, gets a fresh fake directory, scenario and log.
    run_.emplace("FAKE_CURSOR", scenario);
    // The executable is always the fake, whatever the caller set.
    options.Executable = testsupport::FakeAgentProgram("fake-cursor").string();
    // A caller's model is kept; only an empty one gets the default.
    if (options.Model.empty()) options.Model = "fake-model";
    // A fake in the middle of a turn shrugs off the interrupt; do not wait long.
    if (options.StopGrace == std::chrono::nanoseconds::zero()) options.StopGrace = 200ms;
    // The client runs in the run's directory, which is why the transcript path in the first test
    // lies under run_->Dir().
    options.Directory = run_->Dir().string();
    // With no caller environment, the run's whole environment is used. A caller's list is kept and
    // the fake's variables are appended, so a given PATH or TERM survives.
    std::vector<std::string> fakeVariables = run_->Variables();
    if (!options.Environment)
      options.Environment = run_->Environment();
    else
      options.Environment->insert(options.Environment->end(), fakeVariables.begin(),
                                  fakeVariables.end());
    // The hook URL and provider are appended in every case; they point the fake's hook posts at
    // this server.
    options.Environment->push_back("QUORBEL_NATIVE_HOOK_URL=" + hooks_.URL("/hook"));
    options.Environment->push_back("QUORBEL_NATIVE_HOOK_PROVIDER=cursor-agent");
    auto client = pty::Client::New(std::move(options));
    EXPECT_TRUE(client) << client.error().message();
    // client_ is read from server threads in forward(), so it is written under mu_. The assignment
    // destroys any client built by an earlier call.
    std::lock_guard lock(mu_);
    client_ = std::move(*client);
    return *client_;
  }

  // Keeps the fake's log records that have the given key, for example "paste", "submit" or
  // "signal", in log order.
  std::vector<json> log(std::string_view member) const {
    std::vector<json> records;
    for (const json& record : run_->Log())
      if (record.contains(member)) records.push_back(record);
    return records;
  }

  // Dispatches by the hook's "event". Any other event leaves err empty and is answered 200 with
  // {"allowed":true}. An error from a Notify call is answered 409 with its message as the body.
  void forward(const httplib::Request& request, httplib::Response& response) {
    json hook = json::parse(request.body);
    pty::Client* client = nullptr;
    {
      std::lock_guard lock(mu_);
      // Only the pointer is read under the lock; the Notify calls below run without holding mu_.
      client = client_.get();
    }
    std::string event = hook["event"];
    base::Error err;
    if (event == "SessionStart") err = client->NotifySession(hook["payload"]);
    // Fired after NotifySession returns, so a waiter knows the client already holds the session.
    if (event == "SessionStart") sessionStarted_.Fire();
    if (event == "UserPromptSubmit") err = client->NotifyPrompt(hook["payload"]);
    if (event == "Stop") err = client->NotifyStop(hook["payload"]);
    response.status = err ? 409 : 200;
    response.set_content(err ? err.message() : "{\"allowed\":true}", "text/plain");
  }

  // Stopped in TearDown only after the client is closed, so no handler runs against a destroyed
  // client.
  testsupport::LoopbackServer hooks_;
  // Optional because each start() emplaces a new run.
  std::optional<testsupport::FakeAgentRun> run_;
  base::Signal sessionStarted_;  // Fired once a SessionStart was handed over.
  std::mutex mu_;
  std::unique_ptr<pty::Client> client_;  // Before hooks_ stops: the forwarder uses it.
};

TEST_F(CursorClientTest, TheFirstPromptGoesOnTheCommandLineAndEndsWithTheStop) {
  pty::Client& client = start(json::object());
  auto pending = client.Start(generous(), "fix the bug");
  ASSERT_TRUE(pending) << pending.error().message();
  // Await returns once forward() has passed on the Stop hook for this prompt.
  pty::Awaited done = client.Await(generous(), *pending);
  ASSERT_FALSE(done.Err) << done.Err.message();
  // With an empty scenario, the fake's defaults give session "fake-chat", generation "gen-1" and
  // status "completed".
  EXPECT_EQ(done.Receipt.SessionID, "fake-chat");
  EXPECT_EQ(done.Receipt.RequestID, 1);
  EXPECT_EQ(done.Receipt.Status, "completed");
  EXPECT_EQ(done.Receipt.ReceiptID, "gen-1");
  EXPECT_EQ(done.Receipt.Payload["status"], "completed");

  // The fake's first log record describes its start, with the argv and env it received.
  json start = run_->Log().at(0);
  std::vector<std::string> argv = start["argv"];
  std::vector<std::string> want = client.Command();
  want.front() = argv.front();  // The interpreter reports its script's path as given.
  // The first prompt is the last argument, after the line that Command() reports.
  want.push_back("fix the bug");
  EXPECT_EQ(argv, want);

  pty::ClientState state = client.State();
  EXPECT_TRUE(state.Started);
  EXPECT_TRUE(state.Ready);
  EXPECT_EQ(state.TranscriptPath, (run_->Dir() / "fake-chat.jsonl").string());
  EXPECT_TRUE(state.Pending.empty());
  // Close returns an empty, falsy error when it succeeds.
  EXPECT_FALSE(client.Close());
}

TEST_F(CursorClientTest, TermIsAddedOnlyWhenTheEnvironmentHasNone) {
  struct Case {
    std::vector<std::string> environment;
    const char* wantTerm;
  } cases[] = {
      {{"PATH=/usr/bin:/bin"}, "xterm-256color"},
      {{"PATH=/usr/bin:/bin", "TERM=dumb"}, "dumb"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.wantTerm);
    pty::Options options;
    options.Environment = c.environment;
    pty::Client& client = start(json::object(), options);
    auto pending = client.Start(generous(), "hi");
    ASSERT_TRUE(pending);
    ASSERT_FALSE(client.Await(generous(), *pending).Err);
    json environment = run_->Log().at(0)["env"];
    EXPECT_EQ(environment["TERM"], c.wantTerm);
    // PATH is passed through unchanged, because start() only appends to a caller's environment.
    EXPECT_EQ(environment["PATH"], "/usr/bin:/bin");
  }
}

TEST_F(CursorClientTest, APromptThatLooksLikeAnOptionIsStillThePrompt) {
  pty::Client& client = start(json::object());
  // A prompt beginning with "--" follows the end-of-options marker, as firstPromptArguments builds
  // it, so the fake takes it as the prompt and not as an option.
  auto pending = client.Start(generous(), "--version please");
  ASSERT_TRUE(pending);
  pty::Awaited done = client.Await(generous(), *pending);
  ASSERT_FALSE(done.Err) << done.Err.message();
  EXPECT_EQ(done.Receipt.ReceiptID, "gen-1");  // The hook's prompt matched.
}

TEST_F(CursorClientTest, ALaterPromptIsTypedAsAPasteThenSubmittedAfterThePause) {
  // The manual clock lets the test hold the pause between the paste and its carriage return, and
  // release it exactly.
  base::ManualClock clock;
  pty::Options options;
  options.Clock = &clock;
  pty::Client& client = start(json::object(), options);
  auto first = client.Start(generous(), "one");
  ASSERT_TRUE(first);
  ASSERT_FALSE(client.Await(generous(), *first).Err);

  // CR LF, the interrupt key, a tab and the bracketed-paste end sequence, each of which
  // typedPromptText must turn into text the terminal cannot act on.
  const std::string prompt = "two\r\nlines \x03 and\ttab \x1b[201~ end";
  base::Result<std::shared_ptr<pty::Pending>> second;
  // BeginPrompt sleeps on the manual clock, so it runs on its own thread while this thread
  // advances time.
  std::thread typing([&] { second = client.BeginPrompt(generous(), prompt); });
  clock.WaitForSleepers(1);  // The text is written; the carriage return waits.
  // 49 ms leaves the sleeper waiting; one more millisecond reaches 50 ms and releases the carriage
  // return.
  clock.Advance(49ms);
  EXPECT_EQ(clock.Sleepers(), 1u);
  clock.Advance(1ms);
  typing.join();
  ASSERT_TRUE(second) << second.error().message();
  pty::Awaited done = client.Await(generous(), *second);
  ASSERT_FALSE(done.Err) << done.Err.message();
  EXPECT_EQ(done.Receipt.RequestID, 2);
  EXPECT_EQ(done.Receipt.ReceiptID, "gen-2");  // Matched on the text the fake received.

  // The fake logs one paste and one submit, both carrying the escaped text, which shows the text
  // went in as a single paste.
  std::string typed = pty::typedPromptText(prompt);
  ASSERT_EQ(log("paste").size(), 1u);
  EXPECT_EQ(log("paste")[0]["paste"], typed);
  ASSERT_EQ(log("submit").size(), 1u);
  EXPECT_EQ(log("submit")[0]["submit"], typed);
  EXPECT_TRUE(log("signal").empty());  // The ^C in the prompt was no keystroke.
}

TEST_F(CursorClientTest, WithoutAPromptReceiptTheIDIsMadeFromTheDigest) {
  // The prompt_submit hook carries a null generation_id, so the agent gives no receipt for the
  // prompt.
  pty::Client& client = start({{"turns",
                                {turn({{{"session_start", json::object()}},
                                       {{"prompt_submit", {{"generation_id", nullptr}}}},
                                       {{"stop", json::object()}}})}}});
  auto pending = client.Start(generous(), " spaced prompt ");
  ASSERT_TRUE(pending);
  pty::Awaited done = client.Await(generous(), *pending);
  ASSERT_FALSE(done.Err);
  // The ID is built from the session, the request number and the digest of the prompt with its
  // surrounding blanks dropped: "cursor-prompt:fake-chat:1:" followed by 64 hex digits.
  EXPECT_EQ(done.Receipt.ReceiptID,
            "cursor-prompt:fake-chat:1:" + pty::promptDigest("spaced prompt"));
  // A stop that carries no status gives the receipt status "stop".
  EXPECT_EQ(done.Receipt.Status, "stop");
}

TEST_F(CursorClientTest, AFailedStatusFailsTheTurnWithItsReceipt) {
  pty::Client& client = start(
      {{"turns",
        {turn({{{"session_start", json::object()}}, {{"stop", {{"status", " Failed "}}}}})}}});
  auto pending = client.Start(generous(), "go");
  ASSERT_TRUE(pending);
  pty::Awaited done = client.Await(generous(), *pending);
  EXPECT_TRUE(base::Is(done.Err, pty::ErrTurnFailed));
  // " Failed " is trimmed and lower-cased to "failed" for the receipt and the message. The payload
  // keeps the status as the agent sent it.
  EXPECT_EQ(done.Err.message(), "cursor pty: turn failed: status failed");
  EXPECT_EQ(done.Receipt.Status, "failed");
  EXPECT_EQ(done.Receipt.Payload["status"], " Failed ");
}

// A stop ends the prompts up to the last one the agent confirmed, or the oldest
// when it confirmed none: an input typed while a turn runs and taken after its stop
// waits for a stop of its own.
TEST_F(CursorClientTest, AStopCompletesThePromptsTheAgentTook) {
  // Fake actions: the session hook, a prompt confirmation, a pause for the next typed input, and a
  // stop with a given status.
  const json sessionStart = {{"session_start", json::object()}};
  const json submit = {{"prompt_submit", json::object()}};
  const json typed = {{"wait_typed", true}};
  auto stop = [](const char* status) { return json{{"stop", {{"status", status}}}}; };
  struct Case {
    const char* name;
    json turns;
    bool typedDuringTheFirst;  // Else typed once the first prompt has ended.
    const char* wantOne;       // The status of the stop that ends each prompt.
    const char* wantTwo;
    const char* receiptOne;
    const char* receiptTwo;
  } cases[] = {
      {"one prompt in flight at a time",
       {turn({sessionStart, submit, stop("first")}), turn({submit, stop("second")})},
       false,
       "first",
       "second",
       "gen-1",
       "gen-2"},
      {"typed during a turn, taken after its stop",
       {turn({sessionStart, submit, typed, stop("first")}), turn({submit, stop("second")})},
       true,
       "first",
       "second",
       "gen-1",
       "gen-2"},
      {"both confirmed before one stop",
       {turn({sessionStart, submit}), turn({submit, stop("both")})},
       true,
       "both",
       "both",
       "gen-1",
       "gen-2"},
      {"none confirmed: the oldest ends",
       {turn({sessionStart, typed, stop("first")}), turn({stop("second")})},
       true,
       "first",
       "second",
       "",
       ""},
  };
  // In "both confirmed before one stop", the first turn confirms without stopping and the second
  // stops with "both", so one stop ends both prompts. In "none confirmed", the fake never
  // confirms, so both receipt IDs stay empty and each stop ends only the oldest prompt.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    pty::Client& client = start({{"turns", c.turns}});
    auto first = client.Start(generous(), "one");
    ASSERT_TRUE(first) << first.error().message();
    pty::Awaited one;
    // When the second prompt is typed only after the first has ended, the first is awaited before
    // BeginPrompt; otherwise it is awaited after.
    if (!c.typedDuringTheFirst) one = client.Await(generous(), *first);
    auto second = client.BeginPrompt(generous(), "two");
    ASSERT_TRUE(second) << second.error().message();
    if (c.typedDuringTheFirst) one = client.Await(generous(), *first);
    pty::Awaited two = client.Await(generous(), *second);
    ASSERT_FALSE(one.Err) << one.Err.message();
    ASSERT_FALSE(two.Err) << two.Err.message();
    EXPECT_EQ(one.Receipt.Status, c.wantOne);
    EXPECT_EQ(two.Receipt.Status, c.wantTwo);
    EXPECT_EQ(one.Receipt.ReceiptID, c.receiptOne);
    EXPECT_EQ(two.Receipt.ReceiptID, c.receiptTwo);
    // Once both are awaited, the client holds no pending prompt.
    EXPECT_TRUE(client.State().Pending.empty());
    EXPECT_FALSE(client.Close());
  }
}

// The reply is read as the stop arrives, before the agent goes on: a prompt awaited
// after the next turn wrote its transcript still gets its own turn's reply.
TEST_F(CursorClientTest, TheReplyIsReadWhenTheStopArrives) {
  pty::Options options;
  // The reply reader is the caller's; here it returns the whole transcript file, or "unreadable"
  // if the file cannot be read.
  options.ReadReply = [](const std::string& path) {
    return testsupport::ReadFileText(path).value_or("unreadable");
  };
  const json stop = {{"stop", json::object()}};
  pty::Client& client = start(
      {{"turns",
        {turn({{{"session_start", json::object()}},
               {{"prompt_submit", json::object()}},
               {{"transcript", {"first answer"}}},
               stop}),
         turn({{{"prompt_submit", json::object()}}, {{"transcript", {"second answer"}}}, stop})}}},
      options);
  auto first = client.Start(generous(), "one");
  ASSERT_TRUE(first);
  auto second = client.BeginPrompt(generous(), "two");
  ASSERT_TRUE(second) << second.error().message();
  // The second prompt is awaited first, so when the first is awaited the transcript already holds
  // both answers.
  pty::Awaited two = client.Await(generous(), *second);
  pty::Awaited one = client.Await(generous(), *first);
  ASSERT_FALSE(one.Err) << one.Err.message();
  ASSERT_FALSE(two.Err) << two.Err.message();
  // The first prompt still gets only the first answer, read at its own stop. Each transcript line
  // is a JSON string, hence the quotes and the newline.
  EXPECT_EQ(one.Receipt.Reply, "\"first answer\"\n");
  EXPECT_EQ(two.Receipt.Reply, "\"first answer\"\n\"second answer\"\n");
}

TEST_F(CursorClientTest, AnotherConversationFailsTheClientAndEveryPrompt) {
  // The second turn's session hook names conversation "other" instead of "fake-chat", so
  // NotifySession fails and the hook gets a 409.
  pty::Client& client = start({{"turns",
                                {turn({{{"session_start", json::object()}}}),
                                 turn({{{"session_start", {{"conversation_id", "other"}}}}})}}});
  auto first = client.Start(generous(), "one");
  ASSERT_TRUE(first);
  auto second = client.BeginPrompt(generous(), "two");
  ASSERT_TRUE(second);
  pty::Awaited one = client.Await(generous(), *first);
  EXPECT_TRUE(base::Is(one.Err, pty::ErrSessionMismatch));
  EXPECT_EQ(one.Err.message(),
            "cursor pty: session ID mismatch: expected fake-chat received other");
  // Every pending prompt fails with the mismatch and the status "connection_error", and
  // State().Error keeps the same message.
  EXPECT_EQ(one.Receipt.Status, "connection_error");
  EXPECT_TRUE(base::Is(client.Await(generous(), *second).Err, pty::ErrSessionMismatch));
  EXPECT_EQ(client.State().Error, one.Err.message());
}

TEST_F(CursorClientTest, ALaterPromptWaitsForTheHookSession) {
  pty::Options options;
  options.ControlTimeout = 100ms;
  // The only turn waits for an interrupt and never sends session_start, so the hook session never
  // becomes ready.
  pty::Client& client = start({{"turns", {turn({{{"wait_interrupt", true}}})}}}, options);
  ASSERT_TRUE(client.Start(generous(), "one"));
  auto second = client.BeginPrompt(generous(), "two");
  // BeginPrompt gives up after the 100 ms ControlTimeout instead of typing into an agent whose
  // session is unknown.
  ASSERT_FALSE(second);
  EXPECT_EQ(second.error(), pty::ErrHookNotReady);
  EXPECT_EQ(second.error().message(), "cursor pty: hook session is not ready");
}

TEST_F(CursorClientTest, AnExitFailsThePromptsAndEveryLaterOne) {
  pty::Client& client =
      start({{"turns", {turn({{{"session_start", json::object()}}, {{"exit", 3}}})}}});
  auto first = client.Start(generous(), "one");
  ASSERT_TRUE(first);
  pty::Awaited done = client.Await(generous(), *first);
  // The exit status is in the pending prompt's error.
  EXPECT_EQ(done.Err.message(), "cursor pty: process exited 3: exit status 3");
  auto later = client.BeginPrompt(generous(), "two");
  ASSERT_FALSE(later);
  // The same error refuses every later prompt.
  EXPECT_EQ(later.error().message(), "cursor pty: process exited 3: exit status 3");
}

TEST_F(CursorClientTest, CancelInterruptsOnceAndTheTurnEndsWithTheStop) {
  pty::Client& client =
      start({{"turns", {turn({{{"session_start", json::object()}}, {{"wait_interrupt", true}}})}}});
  auto first = client.Start(generous(), "one");
  ASSERT_TRUE(first);
  sessionStarted_.Wait();  // The fake is in its turn, ready for the interrupt.
  // Both calls return no error, but only the first sends an interrupt: the fake logs one signal.
  EXPECT_FALSE(client.Cancel(generous()));
  EXPECT_FALSE(client.Cancel(generous()));
  EXPECT_TRUE(client.State().InterruptRequested);
  pty::Awaited done = client.Await(generous(), *first);
  EXPECT_TRUE(base::Is(done.Err, pty::ErrTurnFailed));
  // A cancelled turn still fails with ErrTurnFailed. Its receipt says "cancelled" and is marked as
  // interrupted.
  EXPECT_EQ(done.Receipt.Status, "cancelled");
  EXPECT_TRUE(done.Receipt.Interrupted);
  EXPECT_EQ(log("signal").size(), 1u);
  EXPECT_FALSE(client.Close());
  EXPECT_FALSE(client.Cancel(generous()));  // After Close: nothing.
}

// Every prompt's Stop hook came before the cancel: it interrupts nothing and says so, and
// a stop that comes after an interrupt is marked as such.
TEST_F(CursorClientTest, ACancelAfterEveryStopInterruptsNothing) {
  pty::Client& client = start(json::object());
  auto pending = client.Start(generous(), "one");
  ASSERT_TRUE(pending);
  pty::Awaited done = client.Await(generous(), *pending);
  ASSERT_FALSE(done.Err) << done.Err.message();
  EXPECT_FALSE(done.Receipt.Interrupted);
  // Once every prompt has had its stop, Cancel reports ErrNoPromptRunning and sends no signal.
  EXPECT_TRUE(
      base::Is(client.Cancel(generous()), velmorrow::internal::prompts::ErrNoPromptRunning));
  EXPECT_FALSE(client.State().InterruptRequested);
  EXPECT_TRUE(log("signal").empty());
  EXPECT_FALSE(client.Close());
}

TEST_F(CursorClientTest, ArgumentChecks) {
  pty::Client& client = start(json::object());
  // Before Start, BeginPrompt and Cancel refuse with ErrNotStarted.
  EXPECT_EQ(client.BeginPrompt(generous(), "x").error(), pty::ErrNotStarted);
  EXPECT_EQ(client.Cancel(generous()), pty::ErrNotStarted);
  // The explicit length keeps the NUL inside the string. The refusal does not count as a start,
  // since the next Start succeeds.
  auto nul = client.Start(generous(), std::string("a\0b", 3));
  ASSERT_FALSE(nul);
  EXPECT_EQ(nul.error().message(), "cursor pty: invalid options: prompt contains NUL");
  auto first = client.Start(generous(), "one");
  ASSERT_TRUE(first);
  // A second Start on a started client is refused as invalid options.
  auto again = client.Start(generous(), "two");
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error().message(), "cursor pty: invalid options: already started or closed");
  EXPECT_EQ(client.Await(generous(), nullptr).Err.message(),
            "cursor pty: invalid options: pending is nil");

  // Built but never started, with another executable. It refuses a pending prompt that belongs to
  // `client`, which can still await it at the end.
  auto other = pty::Client::New({.Executable = "/bin/true", .Model = "m"});
  ASSERT_TRUE(other);
  EXPECT_EQ((*other)->Await(generous(), *first).Err.message(),
            "cursor pty: invalid options: pending belongs to another client");
  ASSERT_FALSE(client.Await(generous(), *first).Err);
}

TEST_F(CursorClientTest, CloseEndsAwaitsAndRefusesPrompts) {
  pty::Options options;
  options.StopGrace = 200ms;
  pty::Client& client =
      start({{"turns", {turn({{{"session_start", json::object()}}, {{"wait_interrupt", true}}})}},
             {"on_interrupt", json::array()}},
            options);
  auto first = client.Start(generous(), "one");
  ASSERT_TRUE(first);
  pty::Awaited done;
  // Await blocks on its own thread, and Close must wake it.
  std::thread awaiting([&] { done = client.Await(generous(), *first); });
  EXPECT_FALSE(client.Close());
  awaiting.join();
  EXPECT_TRUE(done.Err);
  // The prompt cut off by Close ends with an error and the status "connection_error".
  EXPECT_EQ(done.Receipt.Status, "connection_error");
  EXPECT_TRUE(client.State().Closed);
  auto later = client.BeginPrompt(generous(), "two");
  ASSERT_FALSE(later);
  // Closing a closed client returns no error.
  EXPECT_FALSE(client.Close());
}

TEST_F(CursorClientTest, AClientClosedBeforeStartNeverStarts) {
  pty::Client& client = start(json::object());
  EXPECT_FALSE(client.Close());
  // Close before Start leaves the client closed, so Start is refused with ErrInvalidOptions.
  auto first = client.Start(generous(), "one");
  ASSERT_FALSE(first);
  EXPECT_TRUE(base::Is(first.error(), pty::ErrInvalidOptions));
  // An empty log shows the fake was never run.
  EXPECT_TRUE(run_->Log().empty());
}

}  // namespace
