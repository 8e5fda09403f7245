// The session, work-graph, user-rule, secret and checkpoint tools against the fake
// backend's user-side state; malformed and failing replies are scripted per route.
#include <filesystem>
#include <fstream>
#include <thread>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "base/processes/exec.h"
#include "base/sprintf.h"
#include "mcpserve/backend/repository.h"
#include "mcpserve/backend_tool_harness.h"
#include "mcpserve/sessions/checkpoint.h"
#include "mcpserve/sessions/session_list.h"

namespace {

using nlohmann::json;

// Fixture for the user-side tools; users() is the fake backend state that tests seed and then
// inspect after each call.
class SessionToolsTest : public mcpservetest::BackendToolTest {
 protected:
  // Sessions "<prefix>000" on, each updated a second after the one before.
  void addSessions(const std::string& prefix, int count, const std::string& worker) {
    // Ids are zero-padded to three digits ("a000"…), and i/60 and i%60 give minutes and seconds,
    // so session 159 is updated at 00:02:39 and higher indexes are newer.
    for (int i = 0; i < count; ++i)
      users().AddSession(
          base::Sprintf("%s%03d", prefix, i),
          {{"worker_id", worker},
           {"updated_at", base::Sprintf("2026-01-01T00:%02d:%02dZ", i / 60, i % 60)}});
  }
};

// The tool always asks for limit 200 but the fake returns 80 per page. After two pages it holds
// 160, the third brings 240, and the list is refused; 200 sessions in two pages of 100 are
// accepted, so the bound is exceeded only above 200.
TEST_F(SessionToolsTest, ListingPagesAndTheRowBound) {
  users().SetSessionPageSize(80);
  addSessions("a", 240, "w-many");
  auto refused = call("list_agent_sessions", json{{"worker_id", "w-many"}});
  ASSERT_TRUE(refused) << refused.error().message();
  EXPECT_EQ(*refused,
            (json{{"ok", false}, {"error", "session list exceeds the maximum of 200 rows"}}));
  auto log = sent("/me/sessions");
  ASSERT_EQ(log.size(), 3u) << "refused after the third page of 80";
  EXPECT_EQ(log[0].Query, "limit=200&status=all&view=summary&worker_id=w-many");
  // a159 is the cursor the fake returned with the second page.
  EXPECT_EQ(log[2].Query, "cursor=a159&limit=200&status=all&view=summary&worker_id=w-many");

  users().SetSessionPageSize(100);
  addSessions("b", 200, "w-two-pages");
  auto both =
      call("list_agent_sessions", json{{"include_ended", false}, {"worker_id", " w-two-pages "}});
  ASSERT_TRUE(both);
  ASSERT_EQ(both->size(), 200u);
  // Rows are sorted by updated_at, newest first, whatever order the pages came in.
  EXPECT_EQ((*both)[0]["id"], "b199") << "newest first";
  EXPECT_EQ(sent("/me/sessions").back().Query,
            "cursor=b099&limit=200&status=active&view=summary&worker_id=w-two-pages");
}

// A has_more page with an empty cursor and a non-list sessions value give ok:false results,
// has_more given as text is not true so one page ends the listing, and a failed request fails the
// call itself.
TEST_F(SessionToolsTest, ListingRefusesMalformedPages) {
  script("GET", "/me/sessions", 200,
         {{"sessions", json::array()}, {"has_more", true}, {"cursor", ""}});
  EXPECT_EQ((*call("list_agent_sessions", json::object()))["error"],
            "session list has_more response has no cursor");
  script("GET", "/me/sessions", 200, {{"sessions", {{{"id", "x"}}}}, {"has_more", "true"}});
  EXPECT_EQ(call("list_agent_sessions", json::object())->size(), 1u) << "has_more as text is false";
  script("GET", "/me/sessions", 200, {{"sessions", "x"}});
  EXPECT_EQ((*call("list_agent_sessions", json::object()))["error"],
            "session list response sessions is not a list");
  script("GET", "/me/sessions", 500, {{"code", "down"}});
  EXPECT_FALSE(call("list_agent_sessions", json::object())) << "a failed request fails the tool";
}

TEST_F(SessionToolsTest, ListingSortsAndLimits) {
  users().AddSession("old", {{"updated_at", "2026-01-01"}});
  users().AddSession("none");
  users().AddSession("new-a", {{"updated_at", "2026-02-01"}});
  users().AddSession("new-b", {{"updated_at", "2026-02-01"}});
  auto all = call("list_agent_sessions", json::object());
  ASSERT_TRUE(all);
  std::vector<std::string> ids;
  for (const json& row : *all) ids.push_back(row["id"]);
  EXPECT_EQ(ids, (std::vector<std::string>{"new-a", "new-b", "old", "none"}))
      << "equal times keep the backend's order; no time comes last";
  // A positive limit cuts to 2 rows; zero and negative limits keep all four.
  for (int limit : {2, 0, -1}) {
    SCOPED_TRACE(limit);
    EXPECT_EQ(call("list_agent_sessions", json{{"limit", limit}})->size(), limit > 0 ? 2u : 4u);
  }
  script("GET", "/me/sessions", 200, {{"sessions", {{{"id", "row"}}, "not a row"}}});
  EXPECT_EQ(call("list_agent_sessions", json::object())->size(), 1u) << "non-objects skipped";
}

// compactSession returns nothing for a session it treats as ended unless include_ended is true.
// Active with idle false and a complete status counts as ended; without idle the running display
// state keeps it; a done status counts as ended. A kept row is filled out with defaults.
TEST(CompactSessionTest, EndedTestAndFields) {
  json active{
      {"id", "a"}, {"lifecycle", "active"}, {"idle", false}, {"completion_status", "complete"}};
  EXPECT_FALSE(mcpserve::compactSession(active, false)) << "completed";
  json noIdle{{"id", "a"},
              {"lifecycle", "active"},
              {"completion_status", "complete"},
              {"display_state", "running"}};
  EXPECT_TRUE(mcpserve::compactSession(noIdle, false)) << "falls back to the display state";
  json done{{"id", "d"}, {"status", "done"}, {"display_state", ""}};
  EXPECT_FALSE(mcpserve::compactSession(done, false));
  auto kept = mcpserve::compactSession(done, true);
  ASSERT_TRUE(kept);
  // The input had three members, and the kept row has 34, so the rest are defaults such as those
  // checked below.
  EXPECT_EQ(kept->size(), 34u);
  EXPECT_EQ((*kept)["status"], "done");
  EXPECT_EQ((*kept)["display_state"], "done");
  EXPECT_EQ((*kept)["legacy_status"], "done");
  EXPECT_EQ((*kept)["kind"], "normal");
  EXPECT_EQ((*kept)["compact_mode"], "auto");
  EXPECT_EQ((*kept)["worker_id"], nullptr);
  EXPECT_EQ((*kept)["quiescence_blockers"], json::array());
  json waiting{{"completion_status", "pr_review_waiting"},
               {"completion_summary", "c"},
               {"progress_summary", "p"}};
  // pr_review_waiting is reported as user_waiting, and completion_summary is preferred over
  // progress_summary.
  EXPECT_EQ((*mcpserve::compactSession(waiting, true))["completion_status"], "user_waiting");
  EXPECT_EQ((*mcpserve::compactSession(waiting, true))["summary"], "c");
}

// normalizeRepository trims, lower-cases and strips the https, http and git@ host prefixes and a
// trailing slash. A .git suffix is removed only in URL forms and only when it ends the text, so
// plain owner/repo.git and a URL ending in .git/ keep it.
TEST(RepositoryTest, Normalisation) {
  struct Case {
    const char* given;
    const char* want;
  } cases[] = {
      {"Owner/Repo", "owner/repo"},
      {"https://github.com/Owner/Repo/", "owner/repo"},
      {"https://github.com/owner/repo.git", "owner/repo"},
      {"git@github.com:owner/repo.git", "owner/repo"},
      {"http://github.com/owner/repo", "owner/repo"},
      {"owner/repo.git ", "owner/repo.git"},
      {"owner/repo.GIT", "owner/repo.git"},
      {"https://github.com/owner/repo.git/", "owner/repo.git"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.given);
    EXPECT_EQ(mcpserve::normalizeRepository(c.given), c.want);
  }
}

// Starting a session trims the agent id, prompt and worker id, normalises the repository, drops a
// blank model, and adds the requester session and agent plus require_inactive_directory. Waiting
// defaults to 60 seconds, and input posts the prompt with its client_command_id; start and input
// carry different relay headers.
TEST_F(SessionToolsTest, StartedSessionCanBeWaitedForAndSentInput) {
  env_.Set("QUORBEL_AGENT_ID", " agent-1 ");
  auto started =
      call("start_agent_session", json{{"worker_id", "w1"},
                                       {"github_repository", "https://github.com/O/R.git"},
                                       {"prompt", "  go  "},
                                       {"model", " "},
                                       {"tool", "codex"}});
  ASSERT_TRUE(started);
  EXPECT_EQ((*started)["ok"], true);
  EXPECT_EQ((*started)["session_id"], "started-1");
  EXPECT_EQ((*started)["session"]["status"], "starting");
  EXPECT_EQ(sent("/me/workers/w1/run").at(0).Header("X-Quorbel-Prompt-Relay"), "mcp_new_session");
  // status, id and worker_id are removed so the comparison covers only the body fields the tool
  // chose; model is absent because its blank value was dropped.
  json kept = users().Sessions().at(0);
  kept.erase("status");
  kept.erase("id");
  kept.erase("worker_id");
  EXPECT_EQ(kept, (json{{"github_repository", "o/r"},
                        {"prompt", "go"},
                        {"require_inactive_directory", true},
                        {"tool", "codex"},
                        {"requester_session_id", "s-me"},
                        {"requester_agent_id", "agent-1"}}));

  EXPECT_EQ(*call("wait_agent_session_start", json{{"session_id", "started-1"}}),
            (json{{"ok", true}, {"session_id", "started-1"}, {"status", "starting"}}));
  EXPECT_EQ(sent("/me/sessions/started-1/wait-start").at(0).Query, "timeout_seconds=60");
  auto input =
      call("send_input_to_agent_session",
           json{{"session_id", "started-1"}, {"prompt", "hi"}, {"client_command_id", "c1"}});
  EXPECT_EQ(*input, (json{{"ok", true}, {"session_id", "started-1"}, {"queued", true}}));
  // The fake keeps raw bodies, and nlohmann dumps keys in sorted order.
  EXPECT_EQ(users().Inputs("started-1"),
            std::vector<std::string>{R"({"client_command_id":"c1","prompt":"hi"})"});
  EXPECT_EQ(sent("/me/sessions/started-1/input").at(0).Header("X-Quorbel-Prompt-Relay"),
            "mcp_session_input");

  auto listed = call("list_agent_sessions", json{{"worker_id", "w1"}});
  ASSERT_EQ(listed->size(), 1u);
  EXPECT_EQ((*listed)[0]["github_repository"], "o/r");
}

TEST_F(SessionToolsTest, StartAndInputRefusals) {
  // "owner" lacks a slash, "a/b/c" has three parts and "/" has empty ones; each is refused.
  for (const char* repository : {"owner", "a/b/c", "/"}) {
    SCOPED_TRACE(repository);
    EXPECT_EQ((*call("start_agent_session",
                     json{{"worker_id", "w1"}, {"github_repository", repository}}))["error"],
              "github_repository must be owner/repo or a GitHub URL");
  }
  EXPECT_EQ((*call("start_agent_session", json{{"github_repository", "o/r"}}))["error"],
            "worker_id is required");
  // None of the refusals above created a session.
  EXPECT_TRUE(users().Sessions().empty());

  // A backend 404 on input is returned as ok:false, keeping session_id and quoting the request
  // line and body.
  auto missing = call("send_input_to_agent_session", json{{"session_id", "s9"}, {"prompt", "hi"}});
  EXPECT_EQ(
      *missing,
      (json{
          {"ok", false},
          {"session_id", "s9"},
          {"error",
           R"(POST /me/sessions/s9/input -> 404: {"code":"session_not_found","detail":"session not found"})"}}));
  // timeout_seconds outside 1 to 60 is refused; 60 itself is the default seen above.
  for (int timeout : {0, 61}) {
    SCOPED_TRACE(timeout);
    EXPECT_EQ((*call("wait_agent_session_start",
                     json{{"session_id", "s2"}, {"timeout_seconds", timeout}}))["error"],
              "timeout_seconds must be between 1 and 60");
  }
  EXPECT_EQ((*call("wait_agent_session_start", json{{"session_id", "s9"}}))["ok"], false);
}

// Recording trims the rule and posts action record with the session id; listing posts action list
// with an empty rule. A blank rule is refused.
TEST_F(SessionToolsTest, UserRulesAreKeptPerSession) {
  auto recorded = call("record_session_user_rule", json{{"rule", " use tabs "}});
  EXPECT_EQ(*recorded, (json{{"ok", true}, {"session_id", "s-me"}, {"rules", {"use tabs"}}}));
  EXPECT_EQ(json::parse(sent("/me/session-user-rules").at(0).Body),
            (json{{"action", "record"}, {"session_id", "s-me"}, {"rule", "use tabs"}}));
  EXPECT_EQ(*call("list_session_user_rules", json::object()),
            (json{{"ok", true}, {"session_id", "s-me"}, {"rules", {"use tabs"}}}));
  EXPECT_EQ(json::parse(sent("/me/session-user-rules").at(1).Body),
            (json{{"action", "list"}, {"session_id", "s-me"}, {"rule", ""}}));
  EXPECT_EQ((*call("record_session_user_rule", json{{"rule", " "}}))["error"], "rule is required");

  // With a reply of ok "yes" and no rules, the result carries ok "yes" and no rules member, so the
  // reply's members replace the handler's.
  script("POST", "/me/session-user-rules", 200, {{"ok", "yes"}});
  EXPECT_EQ(*call("list_session_user_rules", json::object()),
            (json{{"ok", "yes"}, {"session_id", "s-me"}}))
      << "the reply's members replace the handler's";
  identity_.reset();
  // Comparing the dump checks the exact members, including the empty rules list added on refusal.
  EXPECT_EQ(call("list_session_user_rules", json::object())->dump(),
            R"({"error":"current Quorbel session is required","ok":false,"rules":[]})");
  EXPECT_EQ((*call("record_session_user_rule", json{{"rule", "r"}}))["error"],
            "current Quorbel session is required");
}

// use_user_secret posts only the reference and a name to the session's vault-secrets route;
// neither the result nor a failure message carries the stored value.
TEST_F(SessionToolsTest, SecretValueNeverReachesTheAgent) {
  users().PutSecret("ref", "hunter2");
  auto secret = call("use_user_secret", json{{"secret_ref", "ref"}});
  ASSERT_TRUE(secret);
  EXPECT_EQ(*secret,
            (json{{"ok", true}, {"session_id", "s-me"}, {"secret_ref", "ref"}, {"name", ""}}));
  EXPECT_EQ(secret->dump().find("hunter2"), std::string::npos);
  EXPECT_EQ(users().UsedSecrets("s-me"), std::vector<std::string>{"ref"});
  EXPECT_EQ(json::parse(sent("/me/sessions/s-me/vault-secrets").at(0).Body),
            (json{{"secret_ref", "ref"}, {"name", ""}}));

  auto unknown = call("use_user_secret", json{{"secret_ref", "other"}});
  ASSERT_FALSE(unknown) << "a failed request fails the tool";
  EXPECT_EQ(unknown.error().message().find("hunter2"), std::string::npos);
  EXPECT_EQ((*call("use_user_secret", json::object()))["error"], "secret_ref is required");
}

// The graph is returned as the fake builds it for w1, leaving out w2's session. The sessions list
// defaults to limit 200, and the relations list sends the given limit, cursor and session id as
// they are. A 502 becomes ok:false quoting the request, and ".." is refused as a path segment.
TEST_F(SessionToolsTest, WorkGraphIsHandedOnAsTheBackendAnswers) {
  users().AddSession("g1", {{"worker_id", "w1"}});
  users().AddSession("g2", {{"worker_id", "w1"}});
  users().AddSession("other", {{"worker_id", "w2"}});
  users().AddRelation("w1", {{"from", "g1"}, {"to", "g2"}, {"kind", "spawned"}});
  auto graph = call("get_worker_work_graph", json{{"worker_id", "w1"}});
  ASSERT_TRUE(graph);
  EXPECT_EQ((*graph)["sessions"].size(), 2u);
  EXPECT_EQ((*graph)["relations"].size(), 1u);

  auto sessions = call("list_work_graph_sessions", json{{"worker_id", "w1"}, {"session_id", "g2"}});
  EXPECT_EQ((*sessions)["sessions"].size(), 1u);
  EXPECT_EQ(sent("/me/workers/w1/work-graph/sessions").at(0).Query, "limit=200&session_id=g2");
  auto relations =
      call("list_work_graph_relations",
           json{{"worker_id", "w1"}, {"limit", 0}, {"cursor", "c"}, {"session_id", "other"}});
  EXPECT_EQ(*relations, (json{{"relations", json::array()}}));
  EXPECT_EQ(sent("/me/workers/w1/work-graph/relations").at(0).Query,
            "cursor=c&limit=0&session_id=other")
      << "the limit is sent unbounded";

  script("GET", "/me/workers/w1/work-graph", 502, json::object());
  EXPECT_EQ(*call("get_worker_work_graph", json{{"worker_id", "w1"}}),
            (json{{"ok", false}, {"error", "GET /me/workers/w1/work-graph -> 502: {}"}}));
  EXPECT_EQ(*call("get_worker_work_graph", json{{"worker_id", ".."}}),
            (json{{"ok", false}, {"error", R"(invalid URL path segment "..")"}}));
}

// Runs the tool on a thread while the test drives the manual clock.
class CheckpointTest : public mcpservetest::BackendToolTest {
 protected:
  // A std::thread still joinable when destroyed terminates the program, so a caller left sleeping
  // on the manual clock must be woken and joined.
  void TearDown() override {
    if (!caller_.joinable()) return;
    clock_.Advance(std::chrono::hours(25));  // Past any pause, after a failed assertion.
    caller_.join();
  }
  void start(const std::string& tool, const json& arguments) {
    // tool and arguments are captured by value so they outlive this call; result_ is written on
    // the thread and read only after the join.
    caller_ = std::thread([this, tool, arguments] { result_ = call(tool, arguments, ctx_); });
  }
  // Joining before returning result_ makes the thread's write visible here.
  base::Result<json> join() {
    caller_.join();
    return result_;
  }
  // Blocks until the tool made `attempts` requests and then waits on the clock.
  void waitForPause(std::size_t attempts) {
    // First wait until `attempts` POSTs are logged, then until the tool sleeps on the clock, so
    // the Advance calls that follow act on that pause.
    ASSERT_TRUE(backend_->Log().WaitForMatching("POST", kOutput, attempts));
    clock_.WaitForSleepers(1);
  }
  // Advances the clock to just before the pause ends, checks that nothing was sent, then
  // to its end.
  void endPause(std::chrono::milliseconds pause, std::size_t attemptsBefore) {
    // Stopping 1 ms short of the pause proves no retry goes out early; the last millisecond
    // releases it.
    clock_.Advance(pause - std::chrono::milliseconds(1));
    EXPECT_EQ(sent(kOutput).size(), attemptsBefore);
    clock_.Advance(std::chrono::milliseconds(1));
  }
  // Each attempt's client_checkpoint_id, in send order.
  std::vector<std::string> checkpointIDs() {
    std::vector<std::string> ids;
    for (const auto& attempt : sent(kOutput))
      ids.push_back(json::parse(attempt.Body)["client_checkpoint_id"]);
    return ids;
  }

  static constexpr const char* kOutput = "/worker/sessions/s-me/output";
  // Background by default; a test may swap in a cancellable context before start.
  base::Context ctx_ = base::Context::Background();
  std::thread caller_;
  base::Result<json> result_;
};

// Two 503 replies with retry-after "0.5" make the tool pause 500 ms twice before the third attempt
// succeeds. All three attempts carry one 32-character checkpoint id, and the backend stores a
// single checkpoint with summary and detail under its own names.
TEST_F(CheckpointTest, BusyBackendGetsTheSameCheckpointAfterItsRetryAfter) {
  script("POST", kOutput, 503, {{"code", "busy"}}, "0.5");
  script("POST", kOutput, 503, {{"code", "busy"}}, "0.5");
  start("display_work_plan_to_user", json{{"one_line_task_summary", "s"}, {"plan", "p"}});
  waitForPause(1);
  endPause(std::chrono::milliseconds(500), 1);
  waitForPause(2);
  endPause(std::chrono::milliseconds(500), 2);
  auto plan = join();
  ASSERT_TRUE(plan) << plan.error().message();
  EXPECT_EQ(*plan, (json{{"ok", true}, {"session_id", "s-me"}, {"summary", "s"}}));
  std::vector<std::string> ids = checkpointIDs();
  ASSERT_EQ(ids.size(), 3u);
  EXPECT_EQ(ids[0].size(), 32u);
  EXPECT_EQ(ids, std::vector<std::string>(3, ids[0]));
  ASSERT_EQ(users().Checkpoints("s-me").size(), 1u);
  EXPECT_EQ(users().Checkpoints("s-me")[0],
            (json{{"client_checkpoint_id", ids[0]}, {"plan_summary", "s"}, {"plan_detail", "p"}}));
}

// Without retry-after the pause is one second; after the third 503 the tool stops and fails with
// that reply.
TEST_F(CheckpointTest, BusyWithoutRetryAfterWaitsOneSecondAndThreeAttemptsAreTheMost) {
  for (int i = 0; i < 3; ++i) script("POST", kOutput, 503, {{"code", "busy"}});
  start("display_work_progress_to_user", json{{"one_line_summary", "s"}});
  waitForPause(1);
  endPause(std::chrono::seconds(1), 1);
  waitForPause(2);
  endPause(std::chrono::seconds(1), 2);
  auto progress = join();
  ASSERT_FALSE(progress) << "a 503 on the third attempt fails the tool";
  EXPECT_EQ(progress.error().message(),
            R"(POST /worker/sessions/s-me/output -> 503: {"code":"busy"})");
  EXPECT_EQ(sent(kOutput).size(), 3u);
  EXPECT_TRUE(users().Checkpoints("s-me").empty());
}

// A 500 ends the tool after one attempt. In the cancellation case the scripted 503 asks for a
// 30-second wait, and cancelling ends that wait without moving the clock, failing with
// ErrCanceled.
TEST_F(CheckpointTest, OtherFailuresAndCancellationEndAtOnce) {
  script("POST", kOutput, 500, {{"code", "down"}});
  EXPECT_FALSE(call("display_work_progress_to_user", json{{"one_line_summary", "s"}}));
  EXPECT_EQ(sent(kOutput).size(), 1u) << "a 500 is not sent again";

  auto [ctx, cancel] = base::WithCancel(base::Context::Background());
  ctx_ = ctx;
  script("POST", kOutput, 503, {{"code", "busy"}}, "30");
  start("display_work_progress_to_user", json{{"one_line_summary", "s"}});
  // The log still holds the 500 attempt above, so two attempts means the new call has made its
  // first and is sleeping.
  waitForPause(2);
  cancel();
  auto cancelled = join();
  ASSERT_FALSE(cancelled);
  EXPECT_TRUE(base::Is(cancelled.error(), base::ErrCanceled)) << cancelled.error().message();
}

// Missing fields are refused first; without an identity each tool gives its own message, and no
// request reaches the output route.
TEST_F(CheckpointTest, RefusalsBeforeAnythingIsSent) {
  EXPECT_EQ((*call("display_work_plan_to_user", json{{"one_line_task_summary", "s"}}))["error"],
            "plan is required");
  EXPECT_EQ((*call("notify_work_complete", json::object()))["error"],
            "one_line_summary is required");
  identity_.reset();
  EXPECT_EQ((*call("display_work_plan_to_user",
                   json{{"one_line_task_summary", "s"}, {"plan", "p"}}))["error"],
            "a runtime-owned or backend-resolved Quorbel session is required");
  EXPECT_EQ((*call("notify_work_complete", json{{"one_line_summary", "s"}}))["error"],
            "no runtime-owned or backend-resolved Quorbel session is associated with this agent");
  EXPECT_TRUE(sent(kOutput).empty());
}

// pr_review_waiting is sent and returned as user_waiting without a preflight, while done becomes
// complete, sends the detail as completion_detail and adds executor_preflight.
TEST_F(CheckpointTest, CompletionStatusAndPreflight) {
  auto waiting = call(
      "notify_work_complete",
      json{{"one_line_summary", "s"}, {"detailed_summary", "d"}, {"status", "pr_review_waiting"}});
  ASSERT_TRUE(waiting);
  EXPECT_EQ(
      *waiting,
      (json{{"ok", true}, {"session_id", "s-me"}, {"summary", "s"}, {"status", "user_waiting"}}));
  json body = users().Checkpoints("s-me").back();
  EXPECT_EQ(body["completion_status"], "user_waiting");
  EXPECT_FALSE(body.contains("executor_preflight"));
  auto done = call("notify_work_complete",
                   json{{"one_line_summary", "s"}, {"detailed_summary", "d"}, {"status", "done"}});
  EXPECT_EQ((*done)["status"], "complete");
  body = users().Checkpoints("s-me").back();
  EXPECT_EQ(body["completion_status"], "complete");
  EXPECT_EQ(body["completion_detail"], "d");
  EXPECT_EQ(body["executor_preflight"], (json{{"checkout_clean", false},
                                              {"checkout_conflict_free", false},
                                              {"follow_ups_resolved", false}}))
      << "not a checkout";
}

// Real checkouts made with git, each in the state its name says.
class ExecutorPreflightTest : public testing::Test {
 protected:
  // -C points git at the temp dir, and the -c settings let commits work without user config and
  // name the first branch main, which the later checkout of main relies on. mayFail lets a
  // conflicting merge exit non-zero, but a failure to run git still fails the test.
  void git(std::vector<std::string> arguments, bool mayFail = false) {
    arguments.insert(arguments.begin(),
                     {"git", "-C", path_, "-c", "user.name=t", "-c", "user.email=t@example.com",
                      "-c", "init.defaultBranch=main"});
    base::exec::Command command;
    command.Argv = std::move(arguments);
    auto output = base::exec::Run(base::Context::Background(), command);
    ASSERT_TRUE(output) << output.error().message();
    if (!mayFail) {
      ASSERT_EQ(output->ExitCode, 0) << output->Stderr;
    }
  }
  void write(const std::string& name, const std::string& text) {
    std::ofstream(dir_.path() / name) << text;
  }
  // Writes and commits f.txt, using the text as the message, so branches can diverge on one file.
  void commitFile(const std::string& text) {
    write("f.txt", text);
    git({"add", "f.txt"});
    git({"commit", "-q", "-m", text});
  }
  // Expected preflight: follow_ups_resolved is true only when the checkout is both clean and
  // conflict free.
  static json flags(bool clean, bool conflictFree) {
    return {{"checkout_clean", clean},
            {"checkout_conflict_free", conflictFree},
            {"follow_ups_resolved", clean && conflictFree}};
  }

  testsupport::TempDir dir_;
  // Declared after dir_ so the directory exists before its path is read.
  std::string path_ = dir_.path().string();
};

TEST_F(ExecutorPreflightTest, NotACheckout) {
  // An empty directory that is not a repository gives all false.
  EXPECT_EQ(mcpserve::executorPreflight(path_), flags(false, false));
}

TEST_F(ExecutorPreflightTest, CleanThenDirty) {
  git({"init", "-q"});
  commitFile("base\n");
  EXPECT_EQ(mcpserve::executorPreflight(path_), flags(true, true));
  write("new.txt", "x");
  // An untracked file makes the checkout unclean but leaves it conflict free.
  EXPECT_EQ(mcpserve::executorPreflight(path_), flags(false, true));
}

// Both branches change f.txt differently from base, so the merge stops with an unmerged path,
// which is neither clean nor conflict free.
TEST_F(ExecutorPreflightTest, ConflictedMerge) {
  git({"init", "-q"});
  commitFile("base\n");
  git({"checkout", "-q", "-b", "side"});
  commitFile("side\n");
  git({"checkout", "-q", "main"});
  commitFile("main\n");
  git({"merge", "-q", "side"}, /*mayFail=*/true);
  EXPECT_EQ(mcpserve::executorPreflight(path_), flags(false, false));
}

}  // namespace
