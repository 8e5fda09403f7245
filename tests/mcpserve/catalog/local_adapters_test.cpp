// The local catalogue adapters against the fake backend: which calls are served here, the
// project settings, the file viewer and task files.
#include "mcpserve/catalog/local_adapters.h"

#include <algorithm>
#include <filesystem>
#include <optional>
#include <string>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "mcpserve/backend_tool_harness.h"
#include "mcpserve/runtime/runtime_layout.h"
#include "support/files.h"
#include "support/temp_dir.h"

namespace {

namespace fs = std::filesystem;
using nlohmann::json;

constexpr std::uintmax_t kSendLimit = 26214400;

class LocalAdaptersTest : public mcpservetest::BackendToolTest {
 protected:
  void SetUp() override {
    // Points the data home at this test's own temporary directory and clears the profile, so the
    // settings path that ProjectSettings builds by hand, under "prod", is the one the adapter
    // reads.
    env_.Set("QUORBEL_DATA_HOME", data_.path().string()).Set("QUORBEL_PROFILE", std::nullopt);
    BackendToolTest::SetUp();
  }
  // Returns nullopt for an api and endpoint pair that no local adapter serves; otherwise it
  // returns the adapter's reply, computed with a background context.
  std::optional<json> adapt(std::string_view api, std::string_view endpoint, const json& inputs) {
    return mcpserve::callLocalCatalogAdapter(*handler_, base::Context::Background(), api, endpoint,
                                             inputs);
  }
  // A file of `size` zero bytes that takes no room on disk.
  void putSparse(const std::string& name, std::uintmax_t size) const {
    putWorkFile(name, "");
    fs::resize_file(work(name), size);
  }

  // A temporary directory used as the data home for the whole fixture.
  testsupport::TempDir data_;
};

// The pair lookup is exact and case-sensitive: "Storage" differs from "storage", and an empty
// endpoint does not match "list" or any other storage endpoint.
TEST_F(LocalAdaptersTest, PairsOutsideTheTableAreNotHandled) {
  struct Case {
    const char* api;
    const char* endpoint;
  } cases[] = {{"project-settings", "delete"},
               {"task-files", "list"},
               {"storage", "move"},
               {"Storage", "list"},
               {"other", "get"},
               {"storage", ""}};
  for (const Case& c : cases)
    EXPECT_FALSE(adapt(c.api, c.endpoint, json::object())) << c.api << " " << c.endpoint;
  // No backend request is made for a pair that is not handled locally.
  EXPECT_EQ(backend_->Log().Size(), 0u);
}

// file-viewer answers for every endpoint, even an empty one; with no "file" input the target is
// the work directory itself, which is refused because it is not a regular file.
TEST_F(LocalAdaptersTest, FileViewerTakesAnyEndpoint) {
  for (const char* endpoint : {"", "send", "anything"})
    EXPECT_EQ(served("file-viewer", endpoint, json::object()),
              (json{{"error", "not a regular file: " + handler_->workDir()}}))
        << endpoint;
}

// Settings live at data home / prod / workspaces / workspace-<hash of the work dir> /
// settings.json.
TEST_F(LocalAdaptersTest, ProjectSettings) {
  fs::path file = data_.path() / "prod" / "workspaces" /
                  ("workspace-" + mcpserve::workspaceHash(handler_->workDir())) / "settings.json";
  fs::create_directories(file.parent_path());
  testsupport::WriteFileText(file, R"({"theme": "dark"})");
  // "get" adds empty "apis" and "skills" arrays when they are missing and keeps the other keys,
  // here "theme".
  EXPECT_EQ(served("project-settings", "get", json::object()),
            (json{{"apis", json::array()}, {"skills", json::array()}, {"theme", "dark"}}));

  EXPECT_EQ(served("project-settings", "set_skills", {{"skill_ids", {"s"}}}),
            (json{{"apis", json::array()}, {"skills", {"s"}}, {"theme", "dark"}}));
  // The whole object is written back with two-space indentation, keys in sorted order and a
  // trailing newline.
  EXPECT_EQ(testsupport::ReadFileText(file),
            "{\n  \"apis\": [],\n  \"skills\": [\n    \"s\"\n  ],\n  \"theme\": \"dark\"\n}\n");

  // Duplicates are dropped and first-seen order is kept: {"a","b","a"} becomes ["a","b"].
  EXPECT_EQ(served("project-settings", "set_apis", {{"api_ids", {"a", "b", "a"}}})["apis"],
            json({"a", "b"}));
  EXPECT_EQ(served("project-settings", "set_apis", {{"api_ids", json::array()}})["apis"],
            json::array());

  std::string before = *testsupport::ReadFileText(file);
  // A mixed array, a plain string and a missing key are all rejected with ok false, and the file
  // must stay byte-for-byte unchanged.
  for (const json& bad : {json{{"api_ids", {"a", 1}}}, json{{"api_ids", "a"}}, json::object()})
    EXPECT_EQ(served("project-settings", "set_apis", bad),
              (json{{"ok", false}, {"error", "api_ids must be an array of strings"}}))
        << bad;
  EXPECT_EQ(served("project-settings", "set_skills", {{"skill_ids", nullptr}}),
            (json{{"ok", false}, {"error", "skill_ids must be an array of strings"}}));
  EXPECT_EQ(testsupport::ReadFileText(file), before);

  // A top-level array is valid JSON but not an object, so reading it fails; the failure is
  // returned as an ok-false reply rather than thrown.
  testsupport::WriteFileText(file, "[]");
  json failed = served("project-settings", "get", json::object());
  EXPECT_EQ(failed["ok"], false);
  EXPECT_TRUE(failed["error"].get<std::string>().starts_with("parse JSON config ")) << failed;
}

TEST_F(LocalAdaptersTest, FileViewerSendsTheFile) {
  // With no "name" input the shown name is the file's base name, and this is the first view the
  // fake backend records, so its id is "view-1".
  putWorkFile("notes/today.txt", "hello <world>");
  EXPECT_EQ(served("file-viewer", "send", {{"file", "notes/today.txt"}}),
            (json{{"sent", "today.txt"},
                  {"shown", "today.txt"},
                  {"id", "view-1"},
                  {"note", "sent to the current session's Files from AI list in the web app"}}));
  // A directory in "name" is stripped to "page.html", and the type is guessed from its .html
  // extension.
  served("file-viewer", "send", {{"file", "notes/today.txt"}, {"name", "x/page.html"}});
  // An absolute path is accepted, and an explicit "mime" overrides any guess from the extension.
  served("file-viewer", "send",
         {{"file", work("notes/today.txt").string()}, {"name", "plain.zz"}, {"mime", "a/b"}});
  // An unknown extension with no "mime" gives plain "text/plain", without the charset that a .txt
  // name gets.
  served("file-viewer", "send", {{"file", "notes/today.txt"}, {"name", "unknown.zz"}});

  auto views = backend_->State().UserFiles().Views();
  ASSERT_EQ(views.size(), 4u);
  using Part = fakebackend::ReceivedPart;
  // The parts are sorted by name so the order of the request does not matter; after sorting, index
  // 0 is "file" and index 1 is "mime".
  auto partsOf = [](std::vector<Part> parts) {
    std::sort(parts.begin(), parts.end(),
              [](const Part& a, const Part& b) { return a.Name < b.Name; });
    return parts;
  };
  // The file part itself is always sent as application/octet-stream; the real type travels in the
  // separate "mime" part.
  EXPECT_EQ(partsOf(views[0]),
            (std::vector<Part>{{"file", "today.txt", "application/octet-stream", "hello <world>"},
                               {"mime", "", "", "text/plain; charset=utf-8"},
                               {"name", "", "", "today.txt"},
                               {"session_id", "", "", "s-me"}}));
  EXPECT_EQ(partsOf(views[1])[1].Data, "text/html; charset=utf-8");
  EXPECT_EQ(partsOf(views[1])[0].FileName, "page.html");
  EXPECT_EQ(partsOf(views[2])[1].Data, "a/b");
  EXPECT_EQ(partsOf(views[3])[1].Data, "text/plain");
}

TEST_F(LocalAdaptersTest, FileViewerRefusals) {
  putWorkFile("small.txt", "x");
  // A backend failure is reported as method, path, status and body.
  script("POST", "/me/views", 500, {{"code", "boom"}});
  EXPECT_EQ(served("file-viewer", "", {{"file", "small.txt"}}),
            (json{{"error", R"(POST /me/views -> 500: {"code":"boom"})"}}));
  // A relative name is resolved against the work directory before the existence check.
  EXPECT_EQ(served("file-viewer", "", {{"file", "gone.txt"}}),
            (json{{"error", "no such file: " + work("gone.txt").string()}}));

  // Larger than the limit: refused on its size, before it is read.
  putSparse("big.bin", kSendLimit + 1);
  // With no permissions, any attempt to read the file would fail with a different error, so this
  // reply proves the size is checked first.
  fs::permissions(work("big.bin"), fs::perms::none);
  EXPECT_EQ(served("file-viewer", "", {{"file", "big.bin"}}),
            (json{{"error",
                   "file too large to send (max 25 MiB); convert and send the relevant "
                   "part instead"}}));

  // Without an identity there is no session to send to, so the call is refused.
  identity_ = std::nullopt;
  EXPECT_EQ(served("file-viewer", "", {{"file", "small.txt"}}),
            (json{{"error",
                   "no runtime-owned or backend-resolved Quorbel session is associated "
                   "with this agent"}}));
  // None of the calls above left a recorded view, including the one the backend answered with 500.
  EXPECT_EQ(backend_->State().UserFiles().Views().size(), 0u);
}

// The limit is inclusive: a file of exactly kSendLimit bytes is sent whole.
TEST_F(LocalAdaptersTest, FileViewerSendsAFileOfExactlyTheLimit) {
  putSparse("edge.bin", kSendLimit);
  EXPECT_EQ(served("file-viewer", "", {{"file", "edge.bin"}})["id"], "view-1");
  auto views = backend_->State().UserFiles().Views();
  ASSERT_EQ(views.size(), 1u);
  for (const fakebackend::ReceivedPart& part : views[0]) {
    if (part.Name != "file") continue;
    EXPECT_EQ(part.Data.size(), kSendLimit);
  }
}

TEST_F(LocalAdaptersTest, TaskUpload) {
  putWorkFile("out/report.md", "# done");
  // The task id is trimmed, " t1 " becomes "t1", and "size" is the byte count of "# done", which
  // is 6.
  json result = served("task-files", "upload", {{"task_id", " t1 "}, {"file", "out/report.md"}});
  EXPECT_EQ(result, (json{{"ok", true},
                          {"task_id", "t1"},
                          {"file",
                           {{"file_id", "f-1"},
                            {"name", "report.md"},
                            {"mime", "text/markdown; charset=utf-8"},
                            {"size", 6}}}}));
  EXPECT_EQ(backend_->State().UserFiles().Content("t1", "f-1"), "# done");

  EXPECT_EQ(served("task-files", "upload", {{"file", "out/report.md"}}),
            (json{{"ok", false}, {"error", "task_id is required"}}));
  EXPECT_EQ(served("task-files", "upload", {{"task_id", "t1"}, {"file", "out"}}),
            (json{{"ok", false},
                  {"error", "file_path not found or not a file: " + work("out").string()}}));
  // The upload limit is the same as the viewer's, but its message is shorter.
  putSparse("big.bin", kSendLimit + 1);
  EXPECT_EQ(served("task-files", "upload", {{"task_id", "t1"}, {"file", "big.bin"}}),
            (json{{"ok", false}, {"error", "file too large (max 25 MiB)"}}));
  // ".." is refused as a URL path segment rather than escaped.
  EXPECT_EQ(served("task-files", "upload", {{"task_id", ".."}, {"file", "out/report.md"}}),
            (json{{"ok", false}, {"error", "invalid URL path segment \"..\""}}));
}

TEST_F(LocalAdaptersTest, TaskDownload) {
  auto& files = backend_->State().UserFiles();
  // This attachment's name has a directory and its task id has "../" and a space in it.
  files.Attach("../a b", {{"file_id", "f1"}, {"name", "sub/r.txt"}, {"mime", "text/x"}}, "one");
  files.Attach("../a b", {{"file_id", "f2"}}, "two");
  json first = served("task-files", "download", {{"task_id", "../a b"}, {"file_id", "f1"}});
  // The default destination is .quorbel/task-files/<task dir>/<base name>; for example, "../a b"
  // gives "a_b" and "sub/r.txt" gives "r.txt".
  fs::path expected = work(".quorbel/task-files/a_b/r.txt");
  EXPECT_EQ(first, (json{{"ok", true},
                         {"task_id", "../a b"},
                         {"file_id", "f1"},
                         {"name", "r.txt"},
                         {"mime", "text/x"},
                         {"size", 3},
                         {"path", expected.string()}}));
  EXPECT_EQ(testsupport::ReadFileText(expected), "one");
  // The downloaded file is created with mode 0600.
  EXPECT_EQ(testsupport::ModeOf(expected), 0600u);

  fs::create_directories(work("inbox"));
  // The file id is trimmed; with no name or mime stored, the name falls back to the file id and
  // the type to application/octet-stream; an existing directory as the destination receives the
  // file under that name.
  json second = served("task-files", "download",
                       {{"task_id", "../a b"}, {"file_id", " f2 "}, {"destination", "inbox"}});
  EXPECT_EQ(second["name"], "f2");
  EXPECT_EQ(second["mime"], "application/octet-stream");
  EXPECT_EQ(second["path"], work("inbox/f2").string());
  EXPECT_EQ(testsupport::ReadFileText(work("inbox/f2")), "two");

  // A destination that does not exist is taken as the full path of the file.
  EXPECT_EQ(
      served("task-files", "download",
             {{"task_id", "../a b"}, {"file_id", "f2"}, {"destination", "new/name.bin"}})["path"],
      work("new/name.bin").string());
}

TEST_F(LocalAdaptersTest, TaskDownloadRefusals) {
  // A file id of only whitespace counts as missing.
  EXPECT_EQ(served("task-files", "download", {{"task_id", "t"}, {"file_id", " "}}),
            (json{{"ok", false}, {"error", "task_id and file_id are required"}}));
  backend_->State().UserFiles().Attach("t", {{"file_id", "f1"}, {"name", "a.txt"}}, "x");
  // An id that is not in the task's attachments is refused with its own message.
  EXPECT_EQ(served("task-files", "download", {{"task_id", "t"}, {"file_id", "f9"}}),
            (json{{"ok", false}, {"error", "file is not attached to this task"}}));
  script("GET", "/me/tasks/t/attachments/f1/content", 404, {{"code", "gone"}});
  EXPECT_EQ(served("task-files", "download", {{"task_id", "t"}, {"file_id", "f1"}}),
            (json{{"ok", false},
                  {"error", R"(GET /me/tasks/t/attachments/f1/content -> 404: {"code":"gone"})"}}));
  // After the failed content request, nothing is left at the default destination.
  EXPECT_FALSE(fs::exists(work(".quorbel/task-files/t/a.txt")));
}

TEST_F(LocalAdaptersTest, FailedTaskDownloadsLeaveTheDestinationAsItWas) {
  backend_->State().UserFiles().Attach("t", {{"file_id", "f1"}, {"name", "a.txt"}}, "x");
  expectFailedDownloadsLeaveTheDestination("/me/tasks/t/attachments/f1/content", "out/a.txt", [&] {
    return served("task-files", "download",
                  {{"task_id", "t"}, {"file_id", "f1"}, {"destination", "out/a.txt"}});
  });
}

}  // namespace
