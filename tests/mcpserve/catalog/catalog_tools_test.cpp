// The API catalogue tools against the fake backend: the catalogue is the fake's state,
// the endpoints' replies are scripted per route.
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "base/json/reader.h"
#include "base/json/writer.h"
#include "base/text/base64.h"
#include "base/text/url_escape.h"
#include "mcpserve/backend_tool_harness.h"
#include "mcpserve/catalog/catalog_endpoint.h"
#include "mcpserve/catalog/catalog_replies.h"
#include "mcpserve/catalog/catalog_request.h"
#include "mcpserve/catalog/catalog_values.h"
#include "mcpserve/files/file_mime.h"
#include "support/files.h"

namespace {

namespace fs = std::filesystem;
using nlohmann::json;

class CatalogToolsTest : public mcpservetest::BackendToolTest {
 protected:
  void addAPI(json api) { backend_->State().Catalog().AddAPI(std::move(api)); }
  // An API with one endpoint "run" at `path` taking `inputs`.
  void addEndpoint(const std::string& api, const std::string& method, const std::string& path,
                   json inputs = json::array()) {
    addAPI(
        {{"id", api},
         {"endpoints", {{{"id", "run"}, {"method", method}, {"path", path}, {"inputs", inputs}}}}});
  }
  base::Result<json> callAPI(const std::string& api, const std::string& endpoint, json inputs) {
    return call("call_api", {{"api_id", api}, {"endpoint_id", endpoint}, {"inputs", inputs}});
  }
  json bodySent(const std::string& path) { return json::parse(sent(path).at(0).Body); }
};

// A reply that no later step changes is handed on as text, shown exactly as its parsed
// value would be: members in byte order, the last of duplicates, numbers and strings as the
// writer writes them.
TEST_F(CatalogToolsTest, AnUnchangedReplyIsHandedOnAsTheTextOfItsValue) {
  addEndpoint("echo", "GET", "/echo");
  const std::string body = R"( [{"b":1,"a":2,"a":3.0}, "\u00e9<&\/", 1e2, {"job":[]}] )";
  for (const char* tool : {"call_api", "get_api_job"}) {
    SCOPED_TRACE(tool);
    scriptText("GET", std::string(tool) == "call_api" ? "/echo" : "/echo/j", 200, body);
    auto result = handler_->Invoke(base::Context::Background(), tool,
                                   R"({"api_id":"echo","endpoint_id":"run","job_id":"j"})");
    ASSERT_TRUE(result) << result.error().message();
    EXPECT_EQ(result->kind(), mcpserve::ToolResult::Kind::RawJSON) << "never parsed whole";
    auto shown = mcpserve::renderToolResult(*result);
    auto parsed = mcpserve::renderToolResult(mcpserve::ToolResult::Value(*base::json::Parse(body)));
    ASSERT_TRUE(shown && parsed);
    EXPECT_EQ(*shown, *parsed);
  }
}

TEST_F(CatalogToolsTest, EndpointChoice) {
  addAPI({{"id", "two"},
          {"endpoints", {{{"id", "a"}, {"path", "/a"}}, {{"id", "b"}, {"path", "/b"}}, "junk"}}});
  json ids = {"a", "b", nullptr};
  EXPECT_EQ(*call("call_api", {{"api_id", "two"}}),
            (json{{"error", "endpoint_id is required"}, {"endpoint_ids", ids}}));
  EXPECT_EQ(*call("call_api", {{"api_id", "two"}, {"endpoint_id", "z"}}),
            (json{{"error", "unknown endpoint_id: z"}, {"endpoint_ids", ids}}));
  EXPECT_EQ(*call("call_api", {{"api_id", " "}}), (json{{"error", "api_id is required"}}));
  EXPECT_EQ(*call("call_api", {{"api_id", "gone"}}),
            (json{{"error",
                   R"(GET /apis/gone -> 404: {"code":"api_not_found","detail":"unknown API"})"}}));

  addEndpoint("one", "GET", "/jobs");
  EXPECT_EQ((*call("call_api", {{"api_id", "one"}}))["error"], "endpoint_id is required");
  script("GET", "/jobs/j1", 200, {{"job_id", "j1"}, {"status", "done"}});
  EXPECT_EQ(*call("get_api_job", {{"api_id", "one"}, {"job_id", "j1"}}),
            (json{{"job_id", "j1"}, {"status", "done"}}));

  addAPI({{"id", "bare"}, {"endpoints", json::array()}, {"path", "/bare"}, {"method", "put"}});
  script("PUT", "/bare", 200, {{"job_id", "j"}, {"status", "running"}});
  EXPECT_EQ((*callAPI("bare", "ignored", {{"x", 1}}))["note"],
            "still running; call get_api_job(api_id, job_id, endpoint_id='ignored') later");
  EXPECT_EQ(bodySent("/bare"), (json{{"x", 1}}));

  addAPI({{"id", "nopath"}});
  EXPECT_EQ((*call("call_api", {{"api_id", "nopath"}}))["error"],
            "API nopath has no endpoint path");
  EXPECT_EQ((*call("get_api_job", {{"api_id", "nopath"}, {"job_id", "j"}}))["error"],
            "API nopath has no async job path");
}

TEST_F(CatalogToolsTest, RequiredInputsAndPathMarkers) {
  addEndpoint("items", "POST", "/items/{item_id}/tags/{item_id}/{tag}",
              {{{"name", "note"}, {"required", true}}, {{"name", "loose"}, {"required", "yes"}}});
  EXPECT_EQ(*callAPI("items", "run", {{"item_id", "x"}}), (json{{"error", "note is required"}}));
  EXPECT_EQ(*callAPI("items", "run", {{"note", ""}}), (json{{"error", "note is required"}}));

  script("POST", "/items/a%20b%2Fc/tags/a%20b%2Fc/7", 200, {{"done", true}});
  EXPECT_EQ(*callAPI("items", "run", {{"note", 0}, {"item_id", "a b/c"}, {"tag", 7}}),
            (json{{"done", true}}));
  EXPECT_EQ(bodySent("/items/a%20b%2Fc/tags/a%20b%2Fc/7"), (json{{"note", 0}}))
      << "markers leave the body";

  EXPECT_EQ(*callAPI("items", "run", {{"note", "n"}, {"item_id", ""}, {"tag", "t"}}),
            (json{{"error", "item_id is required for endpoint path"}}));
  EXPECT_EQ(*callAPI("items", "run", {{"note", "n"}, {"item_id", ".."}, {"tag", "t"}}),
            (json{{"error", R"(invalid URL path segment "..")"}}))
      << "a dot segment would name another route";
}

TEST_F(CatalogToolsTest, GETSendsGivenInputsAsQueryAndHEADSendsNothing) {
  addEndpoint("look", "get", "/look");
  script("GET", "/look", 200, {{"ok", true}});
  ASSERT_TRUE(callAPI("look", "run",
                      {{"million", 1000000},
                       {"small", 0.00001},
                       {"flag", false},
                       {"blank", ""},
                       {"none", nullptr},
                       {"text", "a b"},
                       {"list", {1, "x"}}}));
  auto request = sent("/look").at(0);
  EXPECT_EQ(request.Method, "GET");
  EXPECT_EQ(request.Query,
            "flag=false&list=%5B1%2C%22x%22%5D&million=1e%2B06&small=1e-05&text=a+b");
  EXPECT_EQ(request.Body, "");

  addEndpoint("peek", "HEAD", "/peek");
  script("HEAD", "/peek", 200, json::object());
  ASSERT_TRUE(callAPI("peek", "run", {{"x", 1}}));
  EXPECT_EQ(sent("/peek").at(0).Query, "");
}

TEST_F(CatalogToolsTest, FileInputsUpTo25MiB) {
  json endpoint{{"inputs", {{{"name", "file"}, {"type", "file"}}}}};
  testsupport::WriteFileText(work("exact.PNG"), "");
  fs::resize_file(work("exact.PNG"), mcpserve::kCatalogFileLimit);
  json inputs{{"file", "exact.PNG"}, {"keep", 1}};
  ASSERT_FALSE(mcpserve::attachFileInputs(endpoint, workDir_.path().string(), inputs));
  EXPECT_FALSE(inputs.contains("file"));
  EXPECT_EQ(inputs["keep"], 1);
  EXPECT_EQ(inputs["filename"], "exact.PNG");
  EXPECT_EQ(inputs["mime_type"], "image/png");
  EXPECT_EQ(inputs["data"].get_ref<const std::string&>().size(),
            std::size_t(mcpserve::kCatalogFileLimit + 2) / 3 * 4);

  testsupport::WriteFileText(work("over.bin"), "");
  fs::resize_file(work("over.bin"), mcpserve::kCatalogFileLimit + 1);
  inputs = {{"file", work("over.bin").string()}};
  EXPECT_EQ(mcpserve::attachFileInputs(endpoint, "/elsewhere", inputs).message(),
            "file too large (max 25 MiB)");

  addEndpoint("upload", "POST", "/upload", endpoint["inputs"]);
  EXPECT_EQ(*callAPI("upload", "run", {{"file", "over.bin"}}),
            (json{{"error", "file too large (max 25 MiB)"}}));
  EXPECT_EQ(
      *callAPI("upload", "run", {{"file", "missing.txt"}}),
      (json{{"error", "open " + work("missing.txt").string() + ": no such file or directory"}}));
  EXPECT_TRUE(sent("/upload").empty()) << "refused files send nothing";
}

TEST_F(CatalogToolsTest, FileInputsExpandHomeFollowLinksAndRefusePipes) {
  addEndpoint("upload", "POST", "/upload", {{{"name", "doc"}, {"type", "file"}}});
  env_.Set("HOME", workDir_.path().string());
  testsupport::WriteFileText(work("note.md"), "# hi");
  fs::create_symlink(work("note.md"), work("link"));
  script("POST", "/upload", 200, json::object());
  script("POST", "/upload", 200, json::object());
  ASSERT_TRUE(callAPI("upload", "run", {{"doc", "~/note.md"}}));
  EXPECT_EQ(bodySent("/upload"), (json{{"data", "IyBoaQ=="},
                                       {"filename", "note.md"},
                                       {"mime_type", "text/markdown; charset=utf-8"}}));
  ASSERT_TRUE(callAPI("upload", "run", {{"doc", "link"}}));
  EXPECT_EQ(json::parse(sent("/upload").at(1).Body)["data"], "IyBoaQ==");

  ASSERT_EQ(::mkfifo(work("fifo").c_str(), 0600), 0);
  EXPECT_EQ(*callAPI("upload", "run", {{"doc", "fifo"}}),
            (json{{"error", "read " + work("fifo").string() + ": not a regular file"}}));
}

struct DefaultsCase {
  const char* name;
  const char* api;
  const char* endpoint;
  const char* method;
  const char* path;
  json given;
  json want;
};

class CatalogDefaultsTest : public CatalogToolsTest,
                            public testing::WithParamInterface<DefaultsCase> {};

TEST_P(CatalogDefaultsTest, FillTheCallingSession) {
  const DefaultsCase& c = GetParam();
  env_.Set("QUORBEL_RUNTIME_AGENT_ID", "agent-me");
  addAPI({{"id", c.api},
          {"endpoints", {{{"id", c.endpoint}, {"method", c.method}, {"path", c.path}}}}});
  script("", c.path, 200, json::object());
  ASSERT_TRUE(callAPI(c.api, c.endpoint, c.given));
  auto request = sent(c.path).at(0);
  json got = request.Method == "GET" ? json::object() : json::parse(request.Body);
  if (request.Method == "GET") {
    for (const auto& [name, values] : base::ParseQueryLenient(request.Query)) got[name] = values[0];
  }
  EXPECT_EQ(got, c.want);
}

const DefaultsCase kDefaultsCases[] = {
    {"ChatPostAlwaysTakesTheSession",
     "ai-chat",
     "post",
     "post",
     "/chat",
     {{"session_id", "other"}},
     {{"session_id", "s-me"}, {"agent_id", "agent-me"}}},
    {"ChatPostKeepsAGivenAgent",
     "ai-chat",
     "post",
     "POST",
     "/chat",
     {{"agent_id", "a"}},
     {{"session_id", "s-me"}, {"agent_id", "a"}}},
    {"ChatPostOnlyForPOST", "ai-chat", "post", "PUT", "/chat", json::object(), json::object()},
    {"ChatHistoryChannel",
     "ai-chat",
     "history",
     "GET",
     "/chat/history",
     {{"channel", ""}},
     {{"channel", "work"}}},
    {"SchedulerRequester",
     "agent-scheduler",
     "create",
     "POST",
     "/schedules",
     {{"requester_session_id", "given"}},
     {{"requester_session_id", "given"}, {"requester_agent_id", "agent-me"}}},
    {"UserMessagesAlwaysVerified",
     "session-history",
     "user_messages",
     "GET",
     "/history/user",
     {{"actor", "agent"}},
     {{"actor", "user"}, {"verified_human_chat", "true"}}},
    {"CheckpointsSession",
     "session-history",
     "checkpoints",
     "GET",
     "/history/checkpoints",
     json::object(),
     {{"session_id", "s-me"}}},
    {"CleanupDryRunWhenMissing",
     "session-cleanup",
     "delete",
     "POST",
     "/cleanup",
     json::object(),
     {{"dry_run", true}}},
    {"CleanupDryRunFalseKept",
     "session-cleanup",
     "delete",
     "POST",
     "/cleanup",
     {{"dry_run", false}},
     {{"dry_run", false}}},
    {"CleanupDryRunNullKept",
     "session-cleanup",
     "delete",
     "POST",
     "/cleanup",
     {{"dry_run", nullptr}},
     {{"dry_run", nullptr}}},
    {"GridStatePinned",
     "mini-app-grid-state",
     "any",
     "POST",
     "/grid",
     {{"state", ""}},
     {{"state", "pinned"}}},
    {"CompactModeSet",
     "session-compact-mode",
     "compact_running",
     "POST",
     "/compact",
     json::object(),
     {{"compact_mode", "compact"}}},
    {"CompactModeHidden",
     "session-compact-mode",
     "hidden",
     "POST",
     "/hidden",
     json::object(),
     {{"hidden", true}}},
    {"CompactModePinned",
     "session-compact-mode",
     "pinned",
     "POST",
     "/pinned",
     {{"pinned", false}},
     {{"pinned", false}}},
    {"ViewsPath", "views", "list", "GET", "/me/views", json::object(), {{"session_id", "s-me"}}},
    {"TaggedMemoryPath",
     "notes",
     "add",
     "POST",
     "/halvet-note",
     json::object(),
     {{"quorbel_session_id", "s-me"}}},
    {"MemoryMetadata",
     "memory",
     "add",
     "POST",
     "/memory",
     {{"metadata", "not an object"}},
     {{"metadata", {{"quorbel_session_id", "s-me"}}}}},
    {"MemoryMetadataKept",
     "memory",
     "add",
     "POST",
     "/memory",
     {{"metadata", {{"k", 1}}}},
     {{"metadata", {{"k", 1}, {"quorbel_session_id", "s-me"}}}}},
};

INSTANTIATE_TEST_SUITE_P(Table, CatalogDefaultsTest, testing::ValuesIn(kDefaultsCases),
                         [](const auto& row) { return std::string(row.param.name); });

TEST_F(CatalogToolsTest, DefaultsWithoutASession) {
  identity_.reset();
  addAPI({{"id", "memory"}, {"endpoints", {{{"id", "add"}, {"path", "/memory"}}}}});
  addAPI({{"id", "session-history"},
          {"endpoints", {{{"id", "checkpoints"}, {"method", "POST"}, {"path", "/cp"}}}}});
  script("POST", "/memory", 200, json::object());
  script("POST", "/cp", 200, json::object());
  ASSERT_TRUE(callAPI("memory", "add", json::object()));
  ASSERT_TRUE(callAPI("session-history", "checkpoints", json::object()));
  EXPECT_EQ(bodySent("/memory"), json::object()) << "path rules need a session";
  EXPECT_EQ(bodySent("/cp"), (json{{"session_id", ""}})) << "blank filled even when empty";
}

TEST_F(CatalogToolsTest, MediaSavedWithGapsInTheNumbering) {
  addEndpoint("images", "POST", "/media/images");
  std::string png = base::Base64Encode("png bytes", base::Base64Variant::Standard);
  script("POST", "/media/images", 200,
         json{{"media", {{{"mime", "image/png"}, {"data", png}}}}, {"amount_cents", nullptr}});
  EXPECT_EQ(*callAPI("images", "run", json::object()),
            (json{{"paths", {"media.png"}}, {"amount_cents", nullptr}}));
  EXPECT_EQ(testsupport::ReadFileText(work("media.png")), "png bytes");
  EXPECT_EQ(testsupport::ModeOf(work("media.png")), 0600u);

  script("POST", "/media/images", 200,
         json{{"media",
               {{{"mime", "audio/L16"}, {"data", png}},
                {{"mime", "image/png"}},
                {{"mime", "x/unknown"}, {"data", "not base64!"}},
                {{"mime", "video/mp4"}, {"data", png}}}},
              {"balance_cents", 5}});
  EXPECT_EQ(*callAPI("images", "run", json::object()),
            (json{{"paths", {"media-1.wav", "media-4.mp4"}}, {"balance_cents", 5}}));
  EXPECT_TRUE(fs::exists(work("media-4.mp4")));
}

class MediaJobTest : public CatalogToolsTest {
 protected:
  void SetUp() override {
    CatalogToolsTest::SetUp();
    addEndpoint("video", "POST", "/media/videos");
  }
  void startJob(const std::string& id, std::vector<json> polls) {
    script("POST", "/media/videos", 200, {{"id", id}, {"status", "running"}});
    backend_->State().Catalog().AddMediaJob(id, std::move(polls));
  }
  // Calls the "video" endpoint on a thread while the manual clock moves `step` each time
  // the call waits on it, `waits` times; a wait after the first is awaited once the poll
  // before it was sent.
  base::Result<json> callWaiting(const std::string& jobPath, int waits,
                                 std::chrono::nanoseconds step = std::chrono::seconds(8)) {
    base::Result<json> result;
    std::thread caller([&] { result = callAPI("video", "run", json::object()); });
    for (int i = 0; i < waits; ++i) {
      if (i > 0) {
        EXPECT_TRUE(backend_->Log().WaitForMatching("GET", jobPath, i));
      }
      clock_.WaitForSleepers(1);
      clock_.Advance(step);
    }
    caller.join();
    return result;
  }
};

TEST_F(MediaJobTest, DoneOnItsFirstPollAfterOneWait) {
  std::string mp4 = base::Base64Encode("mp4", base::Base64Variant::Standard);
  backend_->State().Catalog().AddMediaJob("7", {{{"id", 7},
                                                 {"status", "done"},
                                                 {"media", {{"mime", "video/mp4"}, {"data", mp4}}},
                                                 {"amount_cents", 3}}});
  script("POST", "/media/videos", 200, {{"id", 7}, {"status", "running"}});
  auto result = callWaiting("/media/jobs/7", 1);
  ASSERT_TRUE(result) << result.error().message();
  EXPECT_EQ(*result, (json{{"paths", {"media.mp4"}}, {"amount_cents", 3}}));
  EXPECT_EQ(sent("/media/jobs/7").size(), 1u);
  EXPECT_EQ(testsupport::ReadFileText(work("media.mp4")), "mp4");
}

TEST_F(MediaJobTest, Endings) {
  startJob("e", {{{"id", "e"}, {"status", "running"}},
                 {{"id", "e"}, {"status", "error"}, {"error", "nsfw"}}});
  EXPECT_EQ(*callWaiting("/media/jobs/e", 2), (json{{"error", "nsfw"}}));
  EXPECT_EQ(sent("/media/jobs/e").size(), 2u);

  startJob("n", {{{"id", "n"}, {"status", "done"}, {"media", json::object()}}});
  EXPECT_EQ(*callWaiting("/media/jobs/n", 1), (json{{"paths", json::array()}}));

  startJob("odd", {json::array()});
  EXPECT_EQ(*callWaiting("/media/jobs/odd", 1),
            (json{{"error", "media job response is not an object"}}));

  startJob("a/../b", {{{"id", "x"}, {"status", "error"}, {"error", "e"}}});
  EXPECT_EQ(*callWaiting("/media/jobs/a%2F..%2Fb", 1), (json{{"error", "e"}}));
  EXPECT_EQ(sent("/media/jobs/a%2F..%2Fb").size(), 1u) << "the id stays one segment";
}

TEST_F(MediaJobTest, StillRunningAtItsDeadline) {
  startJob("slow", {{{"id", "slow"}, {"status", "running"}}});
  EXPECT_EQ(*callWaiting("/media/jobs/slow", 1, std::chrono::seconds(360)),
            (json{{"status", "running"},
                  {"job_id", "slow"},
                  {"note", "still generating; call again later"}}));
}

TEST_F(CatalogToolsTest, MediaJobWaitEndsWithTheCall) {
  auto [ctx, cancel] = base::WithCancel(base::Context::Background());
  cancel();
  auto result = mcpserve::postprocessCatalog(*handler_, ctx, {{"id", "j"}, {"status", "running"}},
                                             "/media/videos", "");
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().message(), "context canceled");
  EXPECT_TRUE(sent("/media/jobs/j").empty());
}

TEST_F(CatalogToolsTest, JobRepliesAndJobIDs) {
  json start{{"id", "start"}, {"path", "/jobs/"}};
  json status{{"id", "status"}, {"path", "/jobs/"}};
  addAPI({{"id", "jobs"}, {"endpoints", {start, status}}});
  script("POST", "/jobs/", 200, {{"job_id", "j1"}, {"status", "error"}, {"error", "bad"}});
  EXPECT_EQ(*callAPI("jobs", "start", json::object()), (json{{"error", "bad"}, {"job_id", "j1"}}));

  script("GET", "/jobs/a%2Fb%3Fc%23d", 200, {{"job_id", "x"}, {"status", "running"}});
  EXPECT_EQ(
      *call("get_api_job", {{"api_id", "jobs"}, {"endpoint_id", "status"}, {"job_id", "a/b?c#d"}}),
      (json{{"job_id", "x"},
            {"status", "running"},
            {"note",
             "still running; call get_api_job(api_id, job_id, endpoint_id='status') later"}}));
  for (const char* id : {"", ".", ".."}) {
    SCOPED_TRACE(id);
    EXPECT_EQ(*call("get_api_job", {{"api_id", "jobs"}, {"endpoint_id", "status"}, {"job_id", id}}),
              (json{{"error", base::EscapePathSegment(id).error().message()}}));
  }
  EXPECT_EQ((*call("get_api_job", {{"api_id", "jobs"}, {"job_id", "j"}}))["error"],
            "endpoint_id is required");

  addAPI({{"id", "bare"}, {"path", "/bare"}});
  script("GET", "/bare/j", 200, {{"job_id", "j"}, {"status", "running"}});
  EXPECT_EQ((*call("get_api_job", {{"api_id", "bare"}, {"job_id", "j"}}))["note"],
            "still running; call get_api_job(api_id, job_id) later");
}

TEST_F(CatalogToolsTest, LocalAdaptersAnswerBeforeTheBackend) {
  testsupport::TempDir data;
  env_.Set("QUORBEL_DATA_HOME", data.path().string());
  addAPI({{"id", "project-settings"},
          {"endpoints",
           {{{"id", "get"}, {"method", "GET"}, {"path", "/settings"}},
            {{"id", "delete"}, {"method", "DELETE"}, {"path", "/settings"}}}}});
  EXPECT_EQ(*callAPI("project-settings", "get", json::object()),
            (json{{"apis", json::array()}, {"skills", json::array()}}));
  EXPECT_TRUE(sent("/settings").empty());

  script("DELETE", "/settings", 200, {{"deleted", true}});
  EXPECT_EQ(*callAPI("project-settings", "delete", json::object()), (json{{"deleted", true}}));
  EXPECT_EQ(sent("/settings").size(), 1u);
}

TEST_F(CatalogToolsTest, SearchRows) {
  addAPI({{"id", "a"}, {"name", "A"}, {"extra", 1}, {"endpoints", {{{"id", "e"}}}}});
  auto rows = call("search_apis", {{"query", " chat "}, {"tag", "media"}});
  ASSERT_TRUE(rows) << rows.error().message();
  EXPECT_EQ(*rows, json::array({{{"id", "a"},
                                 {"slug", nullptr},
                                 {"name", "A"},
                                 {"summary", nullptr},
                                 {"category", nullptr},
                                 {"plane", nullptr},
                                 {"official", nullptr},
                                 {"inputs", nullptr},
                                 {"endpoints", {{{"id", "e"}}}}}}));
  EXPECT_EQ(sent("/apis").at(0).Query, "q=chat&tag=media");
  script("GET", "/apis", 200, {{"not", "a list"}});
  EXPECT_EQ(*call("search_apis", json::object()), json::array());
  EXPECT_EQ(sent("/apis").back().Query, "");
  script("GET", "/apis", 502, json::object());
  EXPECT_FALSE(call("search_apis", json::object())) << "a failed search fails the tool";
}

TEST(CatalogValuesTest, PathMarkersAndTextForms) {
  EXPECT_EQ(mcpserve::pathMarkers("/a/{x}/{}/{y}/{x}/{open"),
            (std::vector<std::string>{"x", "y", "x"}));
  EXPECT_EQ(mcpserve::textForm(json(1000000)), "1e+06");
  EXPECT_EQ(mcpserve::textForm(json(123456)), "123456");
  EXPECT_EQ(mcpserve::textForm(json(0.0001)), "0.0001");
  EXPECT_EQ(mcpserve::textForm(json(true)), "true");
  EXPECT_EQ(mcpserve::textForm(json{{"k", "<"}}), R"({"k":"\u003c"})");
  EXPECT_TRUE(mcpserve::isGiven(json{{"k", 0}}, "k"));
  EXPECT_TRUE(mcpserve::isGiven(json{{"k", " "}}, "k"));
  EXPECT_FALSE(mcpserve::isGiven(json{{"k", ""}}, "k"));
  EXPECT_FALSE(mcpserve::isGiven(json{{"k", nullptr}}, "k"));
}

TEST(FileMIMETest, ByExtension) {
  EXPECT_EQ(mcpserve::fileMIME("/a.b/photo.JPG", ""), "image/jpeg");
  EXPECT_EQ(mcpserve::fileMIME("index.html", ""), "text/html; charset=utf-8");
  EXPECT_EQ(mcpserve::fileMIME("/a.png/noext", "x/y"), "x/y");
  EXPECT_EQ(mcpserve::fileMIME("archive.unknown", ""), "");
}

// A number too large for a double is JSON all the same: a body carries it as written, and an
// input that a step reads by name refuses the call, naming the input.
TEST_F(CatalogToolsTest, HugeNumbersGoAsWrittenInABody) {
  addEndpoint("huge", "POST", "/huge/{id}");
  scriptText("POST", "/huge/7", 200, "{}");
  auto result = handler_->Invoke(
      base::Context::Background(), "call_api",
      R"({"api_id":"huge","endpoint_id":"run","inputs":{"n":1e400,"id":7,"m":[-1E+400,{"b":2,"a":1}]}})");
  ASSERT_TRUE(result) << result.error().message();
  ASSERT_EQ(sent("/huge/7").size(), 1u);
  EXPECT_EQ(sent("/huge/7").at(0).Body, R"({"m":[-1E+400,{"a":1,"b":2}],"n":1e400})");
  auto marker = handler_->Invoke(base::Context::Background(), "call_api",
                                 R"({"api_id":"huge","endpoint_id":"run","inputs":{"id":1e400}})");
  ASSERT_TRUE(marker) << marker.error().message();
  ASSERT_NE(marker->value(), nullptr);
  EXPECT_EQ(*marker->value(), (json{{"error", "input id: json: number overflow parsing '1e400'"}}));
}

// Objects and arrays sent to the backend in a body are passed on from their text, not built;
// the body is byte for byte the encoding of the inputs parsed whole, whatever the steps read.
TEST_F(CatalogToolsTest, ABodyIsTheEncodingOfTheParsedInputs) {
  struct Case {
    const char* name;
    std::string api = "";  // "": an API of the case's own.
    std::string endpoint = "run";
    json rows = json::array();
    std::string inputs;       // The "inputs" member's text.
    std::string extra = "";   // Further members of the arguments, after "inputs".
    std::string marker = "";  // An input that fills the path's one marker.
  };
  const Case cases[] = {
      {.name = "NestedObjectsSortedAndTheLastDuplicateKept",
       .inputs = R"({"z":[{"b":1,"a":2,"a":3}],"a":{"k":1,"k":[],"j":{"y":0,"x":null}},"m":"x"})"},
      {.name = "NumbersAsParsed",
       .inputs =
           R"({"n":[1e6,1.0,-0,-0.0,1E+2,0.1,1e-7,18446744073709551616,-9223372036854775808]})"},
      {.name = "EscapesAndUnicode",
       .inputs =
           "{\"s\":[\"\\u00e9\\\"\\\\\\/<>&\\u2028\\t\",\"\xc3\xa9\xe2\x82\xac\xf0\x9f\x98\x80\","
           "\"caf\xe9\",\"\\ud800\"],\"e\":{\"\\u0041\":{},\"\":[],\"\xc3\xa9\":[[]]}}"},
      {.name = "EmptyContainersAndWhiteSpace",
       .inputs = " { \"b\" : [ 1 , { } ] , \"a\" : { } , \"c\" : [ ] } "},
      {.name = "ContainerThenScalarOfOneName", .inputs = R"({"blob":[1,2],"blob":2})"},
      {.name = "ScalarThenContainerOfOneName", .inputs = R"({"blob":1,"blob":{"y":[1],"x":2}})"},
      {.name = "InputsSentTwice",
       .inputs = R"({"a":[1]})",
       .extra = R"("inputs":{"b":[{"d":1,"c":2}]})"},
      {.name = "InputsNotAnObject", .inputs = "[1,2]"},
      {.name = "InputsNull", .inputs = "null"},
      {.name = "RequiredInputGivenAsObject",
       .rows = {{{"name", "req"}, {"required", true}}},
       .inputs = R"({"req":{"y":1,"x":2},"other":[3]})"},
      {.name = "PathMarkerGivenAsList",
       .inputs = R"({"id":[1,{"b":2,"a":1}],"rest":[{}]})",
       .marker = "id"},
      {.name = "DefaultedInputGivenAsList",
       .api = "session-cleanup",
       .endpoint = "delete",
       .inputs = R"({"dry_run":[false],"x":{"b":[],"a":{}}})"},
      {.name = "NamesWithEscapesSortByTheirBytes",
       .inputs = R"({"\u00e9":[1],"z":[2],"\u0041":[3],"~":[4],"A":[5]})"},
  };
  int index = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::string path = "/post/" + std::to_string(index++);
    std::string api = c.api.empty() ? "post-" + std::to_string(index) : c.api;
    addAPI({{"id", api},
            {"endpoints",
             {{{"id", c.endpoint},
               {"method", "POST"},
               {"path", c.marker.empty() ? path : path + "/{" + c.marker + "}"},
               {"inputs", c.rows}}}}});
    std::string arguments = R"({"api_id":")" + api + R"(","endpoint_id":")" + c.endpoint +
                            R"(","inputs":)" + c.inputs + (c.extra.empty() ? "" : ",") + c.extra +
                            "}";
    json parsed = *base::json::Parse(arguments);
    json inputs = parsed["inputs"].is_object() ? parsed["inputs"] : json::object();
    std::string sentPath = path;
    if (!c.marker.empty()) {
      sentPath += "/" + *base::EscapePathSegment(mcpserve::textForm(inputs[c.marker]));
      inputs.erase(c.marker);
    }
    scriptText("POST", sentPath, 200, "{}");
    auto result = handler_->Invoke(base::Context::Background(), "call_api", arguments);
    ASSERT_TRUE(result) << result.error().message();
    ASSERT_EQ(sent(sentPath).size(), 1u);
    EXPECT_EQ(sent(sentPath).at(0).Body, base::json::Encode(inputs));
  }
}

}  // namespace
