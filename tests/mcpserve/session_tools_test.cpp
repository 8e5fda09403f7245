// The session, work-graph, user-rule, secret and checkpoint tools against the fake backend,
// whose replies are scripted per route.
#include <filesystem>
#include <fstream>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "base/exec.h"
#include "base/http/client.h"
#include "mcpserve/backend.h"
#include "mcpserve/checkpoint.h"
#include "mcpserve/repository.h"
#include "mcpserve/session_list.h"
#include "support/fake_backend/fake_backend_server.h"
#include "support/scoped_env.h"
#include "support/temp_dir.h"

namespace {

using fakebackend::Fault;
using nlohmann::json;

// The body is sent as serialised JSON. RetryAfter is the value of the Retry-After header, and the
// checkpoint test passes it in seconds.
Fault reply(int status, const json& body, std::string retryAfter = "") {
  Fault f;
  f.Status = status;
  f.Body = body.dump();
  f.RetryAfter = std::move(retryAfter);
  return f;
}

// Environment variables that could supply a session, capability or agent identity are unset, and a
// fake backend is started. A handler is built against the fake backend with a fixed token and a
// temporary work directory.
class SessionToolsTest : public testing::Test {
 protected:
  void SetUp() override {
    for (const char* name :
         {"QUORBEL_RUNTIME_SESSION_CAPABILITY", "CODEX_THREAD_ID", "CLAUDE_SESSION_ID",
          "CURSOR_CONVERSATION_ID", "QUORBEL_RUNTIME_AGENT_ID", "QUORBEL_AGENT_ID"})
      env_.Set(name, std::nullopt);
    auto started = fakebackend::FakeBackendServer::Start();
    ASSERT_TRUE(started);
    backend_ = std::move(*started);
    // The identity callback reads identity_ on each call, so a test can change or clear it after
    // the handler exists, as the rules test does at its end.
    auto handler = mcpserve::NewBackendHandler({.BaseURL = backend_->URL(),
                                                .Token = "tok",
                                                .WorkDir = workDir_.path().string(),
                                                .HTTPClient = client_,
                                                .Identity = [this] { return identity_; }});
    ASSERT_TRUE(handler);
    handler_ = std::move(*handler);
  }

  // A handler error becomes a failed result, which tests check with EXPECT_FALSE. Otherwise the
  // structured value is used if present, or else the text is parsed as JSON. Tool-level errors
  // such as ok false therefore arrive as successful results.
  base::Result<json> call(const std::string& tool, const json& arguments) {
    auto result = handler_->Invoke(base::Context::Background(), tool, arguments.dump());
    if (!result) return base::Fail(result.error());
    if (result->value()) return *result->value();
    return json::parse(result->text());
  }
  // Several replies may be scripted for one route. The listing test relies on them being served in
  // the order they were added.
  void script(const std::string& method, const std::string& path, Fault f) {
    backend_->AddFault({method, path}, std::move(f));
  }
  // Returns every recorded request for the path, whatever its method.
  std::vector<fakebackend::RecordedRequest> sent(const std::string& path) {
    return backend_->Log().Matching("", path);
  }

  testsupport::ScopedEnv env_;
  testsupport::TempDir workDir_;
  // The default caller is session s-me with empty other fields. Checkpoint routes and requester
  // IDs below use that session.
  std::optional<mcpserve::TrustedIdentity> identity_ = mcpserve::TrustedIdentity{"s-me", "", ""};
  std::unique_ptr<fakebackend::FakeBackendServer> backend_;
  std::shared_ptr<base::http::Client> client_ = std::make_shared<base::http::Client>();
  std::unique_ptr<mcpserve::BackendHandler> handler_;
};

// Builds count rows with IDs numbered from `from`. Their timestamps vary only in the seconds,
// cycling every 50 rows.
json rows(int from, int count) {
  json list = json::array();
  for (int i = from; i < from + count; ++i)
    list.push_back({{"id", "s" + std::to_string(i)},
                    {"updated_at", "2026-01-01T00:00:" + std::to_string(10 + i % 50)}});
  return list;
}

// Three scripted pages of 80 rows make 240, over the 200-row bound. The tool returns ok false
// instead of failing, after exactly three requests. The third query carries the second page's
// cursor, c1, and every query has limit=200 with parameters in sorted order.
TEST_F(SessionToolsTest, ListingPagesAndTheRowBound) {
  for (int page = 0; page < 3; ++page)
    script("GET", "/me/sessions",
           reply(200, {{"sessions", rows(page * 80, 80)},
                       {"has_more", true},
                       {"cursor", "c" + std::to_string(page)}}));
  auto refused = call("list_agent_sessions", json::object());
  ASSERT_TRUE(refused) << refused.error().message();
  EXPECT_EQ(*refused,
            (json{{"ok", false}, {"error", "session list exceeds the maximum of 200 rows"}}));
  auto log = sent("/me/sessions");
  ASSERT_EQ(log.size(), 3u);
  EXPECT_EQ(log[0].Query, "limit=200&status=all&view=summary");
  EXPECT_EQ(log[2].Query, "cursor=c1&limit=200&status=all&view=summary");

  // Two pages of 100 make exactly 200, which is allowed. include_ended false becomes
  // status=active, and worker_id is trimmed before it is sent.
  script("GET", "/me/sessions",
         reply(200, {{"sessions", rows(0, 100)}, {"has_more", true}, {"cursor", "n"}}));
  script("GET", "/me/sessions", reply(200, {{"sessions", rows(100, 100)}, {"has_more", false}}));
  auto both = call("list_agent_sessions", json{{"include_ended", false}, {"worker_id", " w1 "}});
  ASSERT_TRUE(both);
  EXPECT_EQ(both->size(), 200u);
  EXPECT_EQ(sent("/me/sessions").back().Query,
            "cursor=n&limit=200&status=active&view=summary&worker_id=w1");

  // has_more with an empty cursor would loop forever, so it is reported as an error result.
  script("GET", "/me/sessions",
         reply(200, {{"sessions", json::array()}, {"has_more", true}, {"cursor", ""}}));
  EXPECT_EQ((*call("list_agent_sessions", json::object()))["error"],
            "session list has_more response has no cursor");
  // has_more must be a real boolean; the text "true" stops paging after the first page.
  script("GET", "/me/sessions", reply(200, {{"sessions", rows(0, 1)}, {"has_more", "true"}}));
  EXPECT_EQ(call("list_agent_sessions", json::object())->size(), 1u) << "has_more as text is false";
  script("GET", "/me/sessions", reply(500, {{"code", "down"}}));
  EXPECT_FALSE(call("list_agent_sessions", json::object())) << "a failed request fails the tool";
}

// Rows sort newest first by updated_at, and equal timestamps keep their input order, so new-a
// stays before new-b. Rows without a timestamp go last, and the non-object entry is dropped. The
// second call shows limit cutting the sorted list.
TEST_F(SessionToolsTest, ListingSortsAndLimits) {
  json page = json::array({{{"id", "old"}, {"updated_at", "2026-01-01"}},
                           {{"id", "none"}},
                           {{"id", "new-a"}, {"updated_at", "2026-02-01"}},
                           {{"id", "new-b"}, {"updated_at", "2026-02-01"}},
                           "not a row"});
  script("GET", "/me/sessions", reply(200, {{"sessions", page}}));
  auto all = call("list_agent_sessions", json::object());
  ASSERT_TRUE(all);
  std::vector<std::string> ids;
  for (const json& row : *all) ids.push_back(row["id"]);
  EXPECT_EQ(ids, (std::vector<std::string>{"new-a", "new-b", "old", "none"}));
  script("GET", "/me/sessions", reply(200, {{"sessions", page}}));
  EXPECT_EQ(call("list_agent_sessions", json{{"limit", 2}})->size(), 2u);
}

// compactSession returns nothing for a session it counts as ended, unless ended ones are asked
// for. The first row counts as ended because it is not idle while its completion status is
// complete. Without idle, the display state decides: running keeps it. A kept row is normalised to
// 34 members with defaults, and done fills status, display state and legacy status.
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
  EXPECT_EQ(kept->size(), 34u);
  EXPECT_EQ((*kept)["status"], "done");
  EXPECT_EQ((*kept)["display_state"], "done");
  EXPECT_EQ((*kept)["legacy_status"], "done");
  EXPECT_EQ((*kept)["kind"], "normal");
  EXPECT_EQ((*kept)["compact_mode"], "auto");
  EXPECT_EQ((*kept)["worker_id"], nullptr);
  EXPECT_EQ((*kept)["quiescence_blockers"], json::array());
  // pr_review_waiting is reported as user_waiting. The summary takes completion_summary ahead of
  // progress_summary.
  json waiting{{"completion_status", "pr_review_waiting"},
               {"completion_summary", "c"},
               {"progress_summary", "p"}};
  EXPECT_EQ((*mcpserve::compactSession(waiting, true))["completion_status"], "user_waiting");
  EXPECT_EQ((*mcpserve::compactSession(waiting, true))["summary"], "c");
}

// Names are lowercased, GitHub URL and SSH prefixes and one trailing slash are removed, and
// surrounding spaces are trimmed. .git is stripped only from a URL form without a trailing slash,
// while a bare owner/repo keeps it.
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

// The request body shows the rules: the repository is normalised, the prompt trimmed, and a blank
// model left out. require_inactive_directory is always set. The requester IDs come from the
// identity and from the trimmed QUORBEL_AGENT_ID. The relay header marks the prompt as a new
// session.
TEST_F(SessionToolsTest, StartSession) {
  env_.Set("QUORBEL_AGENT_ID", " agent-1 ");
  script("POST", "/me/workers/w1/run", reply(200, {{"id", "s-new"}, {"status", "starting"}}));
  auto started =
      call("start_agent_session", json{{"worker_id", "w1"},
                                       {"github_repository", "https://github.com/O/R.git"},
                                       {"prompt", "  go  "},
                                       {"model", " "},
                                       {"tool", "codex"}});
  ASSERT_TRUE(started);
  EXPECT_EQ(*started, (json{{"ok", true},
                            {"session_id", "s-new"},
                            {"session", {{"id", "s-new"}, {"status", "starting"}}}}));
  auto request = sent("/me/workers/w1/run").at(0);
  EXPECT_EQ(json::parse(request.Body), (json{{"github_repository", "o/r"},
                                             {"prompt", "go"},
                                             {"require_inactive_directory", true},
                                             {"tool", "codex"},
                                             {"requester_session_id", "s-me"},
                                             {"requester_agent_id", "agent-1"}}));
  EXPECT_EQ(request.Header("X-Quorbel-Prompt-Relay"), "mcp_new_session");
  // Malformed repositories come back as an error inside a successful result, not as a failed call.
  for (const char* repository : {"owner", "a/b/c", "/"}) {
    SCOPED_TRACE(repository);
    EXPECT_EQ((*call("start_agent_session",
                     json{{"worker_id", "w1"}, {"github_repository", repository}}))["error"],
              "github_repository must be owner/repo or a GitHub URL");
  }
  EXPECT_EQ((*call("start_agent_session", json{{"github_repository", "o/r"}}))["error"],
            "worker_id is required");
}

// Listing rules posts action list with an empty rule and the caller's session. The reply's members
// are returned together with that session ID.
TEST_F(SessionToolsTest, RulesInputWaitAndSecret) {
  script("POST", "/me/session-user-rules", reply(200, {{"rules", {"r1"}}, {"ok", "yes"}}));
  EXPECT_EQ(*call("list_session_user_rules", json::object()),
            (json{{"ok", "yes"}, {"session_id", "s-me"}, {"rules", {"r1"}}}));
  EXPECT_EQ(json::parse(sent("/me/session-user-rules").at(0).Body),
            (json{{"action", "list"}, {"session_id", "s-me"}, {"rule", ""}}));

  // Input to a session the fake backend knows is queued. For an unknown session the result is ok
  // false with the ID echoed back.
  backend_->State().Users().AddSession("s2");
  auto input = call("send_input_to_agent_session", json{{"session_id", "s2"}, {"prompt", "hi"}});
  EXPECT_EQ(*input, (json{{"ok", true}, {"session_id", "s2"}, {"queued", true}}));
  EXPECT_EQ(sent("/me/sessions/s2/input").at(0).Header("X-Quorbel-Prompt-Relay"),
            "mcp_session_input");
  auto missing = call("send_input_to_agent_session", json{{"session_id", "s9"}, {"prompt", "hi"}});
  EXPECT_EQ((*missing)["ok"], false);
  EXPECT_EQ((*missing)["session_id"], "s9");

  // Waiting defaults to a 60-second timeout, and values outside 1 to 60 are refused before any
  // request.
  script("GET", "/me/sessions/s2/wait-start", reply(200, {{"started", true}}));
  EXPECT_EQ(*call("wait_agent_session_start", json{{"session_id", "s2"}}),
            (json{{"ok", true}, {"started", true}}));
  EXPECT_EQ(sent("/me/sessions/s2/wait-start").at(0).Query, "timeout_seconds=60");
  EXPECT_EQ((*call("wait_agent_session_start",
                   json{{"session_id", "s2"}, {"timeout_seconds", 61}}))["error"],
            "timeout_seconds must be between 1 and 60");

  // The vault reply holds a value, but the result reports only the reference and name. A 403 from
  // the vault fails the call.
  script("POST", "/me/sessions/s-me/vault-secrets", reply(200, {{"value", "hunter2"}}));
  auto secret = call("use_user_secret", json{{"secret_ref", "ref"}});
  EXPECT_EQ(*secret,
            (json{{"ok", true}, {"session_id", "s-me"}, {"secret_ref", "ref"}, {"name", ""}}));
  EXPECT_EQ(secret->dump().find("hunter2"), std::string::npos)
      << "the secret never reaches the agent";
  script("POST", "/me/sessions/s-me/vault-secrets", reply(403, {{"code", "denied"}}));
  EXPECT_FALSE(call("use_user_secret", json{{"secret_ref", "ref"}}));

  // Without an identity, the rules tool answers at once with an error result and an empty list.
  identity_.reset();
  EXPECT_EQ(call("list_session_user_rules", json::object())->dump(),
            R"({"error":"current Quorbel session is required","ok":false,"rules":[]})");
}

// Two busy replies with a 0.05-second Retry-After lead to three attempts and at least 100 ms of
// waiting. The same 32-character client_checkpoint_id is sent on every attempt. A 500 is not
// retried: the count goes from 3 to 4.
TEST_F(SessionToolsTest, CheckpointRetriesOnBusyWithOneID) {
  script("POST", "/worker/sessions/s-me/output", reply(503, {{"code", "busy"}}, "0.05"));
  script("POST", "/worker/sessions/s-me/output", reply(503, {{"code", "busy"}}, "0.05"));
  auto started = std::chrono::steady_clock::now();
  auto plan =
      call("display_work_plan_to_user", json{{"one_line_task_summary", "s"}, {"plan", "p"}});
  ASSERT_TRUE(plan) << plan.error().message();
  EXPECT_GE(std::chrono::steady_clock::now() - started, std::chrono::milliseconds(100))
      << "two waits";
  EXPECT_EQ(*plan, (json{{"ok", true}, {"session_id", "s-me"}, {"summary", "s"}}));
  auto attempts = sent("/worker/sessions/s-me/output");
  ASSERT_EQ(attempts.size(), 3u);
  std::string id = json::parse(attempts[0].Body)["client_checkpoint_id"];
  EXPECT_EQ(id.size(), 32u);
  for (const auto& attempt : attempts)
    EXPECT_EQ(json::parse(attempt.Body)["client_checkpoint_id"], id);

  script("POST", "/worker/sessions/s-me/output", reply(500, {{"code", "down"}}));
  EXPECT_FALSE(call("display_work_progress_to_user", json{{"one_line_summary", "s"}}));
  EXPECT_EQ(sent("/worker/sessions/s-me/output").size(), 4u) << "a 500 is not sent again";
}

// Reporting pr_review_waiting sends user_waiting and no preflight block. Reporting done becomes
// complete and adds executor_preflight. The temporary work directory is not a git checkout, so
// every check is false.
TEST_F(SessionToolsTest, CompletionStatusAndPreflight) {
  auto waiting = call(
      "notify_work_complete",
      json{{"one_line_summary", "s"}, {"detailed_summary", "d"}, {"status", "pr_review_waiting"}});
  ASSERT_TRUE(waiting);
  EXPECT_EQ((*waiting)["status"], "user_waiting");
  json body = json::parse(sent("/worker/sessions/s-me/output").back().Body);
  EXPECT_FALSE(body.contains("executor_preflight"));
  auto done = call("notify_work_complete",
                   json{{"one_line_summary", "s"}, {"detailed_summary", "d"}, {"status", "done"}});
  EXPECT_EQ((*done)["status"], "complete");
  body = json::parse(sent("/worker/sessions/s-me/output").back().Body);
  EXPECT_EQ(body["executor_preflight"], (json{{"checkout_clean", false},
                                              {"checkout_conflict_free", false},
                                              {"follow_ups_resolved", false}}))
      << "not a checkout";
}

// A freshly initialised empty repository passes every check. An untracked file makes the checkout
// unclean, but it stays conflict-free.
TEST(ExecutorPreflightTest, CleanAndDirtyCheckouts) {
  testsupport::TempDir dir;
  std::string path = dir.path().string();
  // Runs git in the temporary folder and fails the test on any error or non-zero exit, printing
  // stderr.
  auto git = [&](std::vector<std::string> arguments) {
    arguments.insert(arguments.begin(), {"git", "-C", path});
    base::exec::Command command;
    command.Argv = arguments;
    auto output = base::exec::Run(base::Context::Background(), command);
    ASSERT_TRUE(output && output->ExitCode == 0)
        << (output ? output->Stderr : output.error().message());
  };
  git({"init", "-q"});
  EXPECT_EQ(mcpserve::executorPreflight(path), (json{{"checkout_clean", true},
                                                     {"checkout_conflict_free", true},
                                                     {"follow_ups_resolved", true}}));
  std::ofstream(dir.path() / "new.txt") << "x";
  EXPECT_EQ(mcpserve::executorPreflight(path)["checkout_clean"], false);
  EXPECT_EQ(mcpserve::executorPreflight(path)["checkout_conflict_free"], true);
}

}  // namespace
