// The real executable's `mcp-serve` over pipes, with a config.json fixture and the fake
// backend: the handshake, the listing, the exit codes, and that answering them loads none
// of the libraries only some tools use.
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <memory>
#include <mutex>
#include <set>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "base/processes/signals.h"
#include "base/processes/spawn.h"
#include "base/system/fd.h"
#include "support/fake_backend/fake_backend_server.h"
#include "support/process_under_test.h"
#include "support/temp_dir.h"

namespace {

namespace fs = std::filesystem;
using nlohmann::json;

// One run of the program with its standard streams on pipes.
class WorkerProcess : public testsupport::ProcessUnderTest {
 public:
  WorkerProcess(std::vector<std::string> argv, std::vector<std::string> env)
      : ProcessUnderTest(withProgram(std::move(argv)), std::move(env)) {}
  json ReadJSON() {
    return json::parse(NextLine().value_or(""), nullptr, /*allow_exceptions=*/false);
  }

 private:
  static std::vector<std::string> withProgram(std::vector<std::string> argv) {
    argv.insert(argv.begin(), WORKER_PATH);
    return argv;
  }
};

class MCPServeProcessTest : public testing::Test {
 protected:
  void SetUp() override {
    auto started = fakebackend::FakeBackendServer::Start({.AccountToken = "tok"});
    ASSERT_TRUE(started) << started.error().message();
    backend_ = std::move(*started);
    writeConfig(json{{"api_url", backend_->URL() + "/"}, {"token", "tok"}}.dump());
  }
  void writeConfig(const std::string& bytes) {
    std::ofstream(home_.path() / "config.json", std::ios::binary | std::ios::trunc) << bytes;
  }
  std::vector<std::string> env() const {
    return {"QUORBEL_HOME=" + home_.path().string(), "HOME=" + home_.path().string(),
            "PATH=/usr/bin:/bin"};
  }

  testsupport::TempDir home_;
  std::unique_ptr<fakebackend::FakeBackendServer> backend_;
};

TEST_F(MCPServeProcessTest, AnswersTheHandshakeAndListingWithoutLoadingHTTP) {
  WorkerProcess worker({"mcp-serve"}, env());
  worker.Send(
      R"({"jsonrpc":"2.0","id":1,"method":"initialize","params":{"protocolVersion":"2025-06-18"}})");
  json init = worker.ReadJSON();
  EXPECT_EQ(init["result"]["protocolVersion"], "2025-06-18");
  EXPECT_EQ(init["result"]["serverInfo"]["name"], "quorbel");
  worker.Send(R"({"jsonrpc":"2.0","method":"notifications/initialized"})");
  worker.Send(R"({"jsonrpc":"2.0","id":2,"method":"tools/list"})");
  json list = worker.ReadJSON();
  EXPECT_EQ(list["id"], 2);
  EXPECT_EQ(list["result"]["tools"].size(), 21u);
  // Each is loaded on first use: HTTP for a tool that calls the backend, the archive reader
  // for installing the tunnel client; the hook bridge's server needs neither HTTP library
  // nor TLS.
  for (const char* library : {"libcurl", "libarchive", "libxml2", "libicu", "libcpp-httplib",
                              "libssl", "libcrypto", "libbrotli"})
    EXPECT_FALSE(worker.Maps(library)) << "initialize and tools/list must not load " << library;

  worker.Send(
      R"({"jsonrpc":"2.0","id":3,"method":"tools/call","params":{"name":"get_workspace"}})");
  json call = worker.ReadJSON();
  EXPECT_EQ(call["result"]["isError"], true);
  EXPECT_EQ(call["result"]["content"][0]["text"],
            "Error executing tool get_workspace: GET /me/workspace/resolve -> 404: "
            R"({"code":"workspace_not_found","detail":"no resolution"})");
  worker.EndInput();
  EXPECT_EQ(worker.Wait(), 0);
  EXPECT_EQ(worker.Errors(), "MCP handler returned a classified error\n");
}

// Nested JSON from the client or the backend is refused at a depth that the walks over it
// take on the smallest stacks a system gives: under a 512 KiB stack limit, arguments or a
// reply nested thousands deep are answered as failures and the server serves on.
TEST_F(MCPServeProcessTest, DeepJSONOnASmallStackIsRefused) {
  auto deep = [](int depth) {
    std::string text;
    for (int i = 0; i < depth; ++i) text += R"({"a":)";
    return text + "1" + std::string(depth, '}');
  };
  fakebackend::Fault reply;
  reply.Status = 200;
  reply.Body = deep(3000);
  backend_->AddFault({"GET", "/me/sessions/s1/wait-start"}, reply);
  testsupport::ProcessUnderTest worker(
      {"/bin/sh", "-c", "ulimit -s 512 && exec \"$0\" mcp-serve", WORKER_PATH}, env());
  worker.Send(
      R"({"jsonrpc":"2.0","id":1,"method":"initialize","params":{"protocolVersion":"2025-06-18"}})");
  ASSERT_TRUE(worker.NextLine());
  worker.Send(R"({"jsonrpc":"2.0","method":"notifications/initialized"})");
  worker.Send(R"({"jsonrpc":"2.0","id":2,"method":"tools/call","params":{"name":"call_api",)"
              R"("arguments":{"api_id":"storage","endpoint_id":"list","inputs":)" +
              deep(3000) + "}}}");
  json refused = json::parse(worker.NextLine().value_or(""), nullptr, false);
  ASSERT_TRUE(refused.is_object());
  EXPECT_EQ(refused["id"], 2) << refused;
  EXPECT_EQ(refused.value("/error/message"_json_pointer, ""),
            "parse error: json: exceeded max depth of 512")
      << refused;
  worker.Send(R"({"jsonrpc":"2.0","id":3,"method":"tools/call","params":{)"
              R"("name":"wait_agent_session_start","arguments":{"session_id":"s1"}}})");
  json call = json::parse(worker.NextLine().value_or(""), nullptr, false);
  ASSERT_TRUE(call.is_object()) << "the server ended";
  EXPECT_NE(
      call.value("/result/content/0/text"_json_pointer, "").find("json: exceeded max depth of 512"),
      std::string::npos)
      << call;
  worker.EndInput();
  EXPECT_EQ(worker.Wait(), 0);
}

// Crafted frames each get an answer the client can read: the id of a request too deep to
// read is found at the top of its frame, and an id holding bytes that are not UTF-8 goes back
// escaped, so the answer line stays valid UTF-8 (the JSON reader here refuses anything else).
TEST_F(MCPServeProcessTest, CraftedFramesAreAnsweredToTheirIDs) {
  auto deepCall = [](int depth) {
    std::string inputs;
    for (int i = 0; i < depth; ++i) inputs += R"({"a":)";
    inputs += "1" + std::string(depth, '}');
    return R"({"jsonrpc":"2.0","id":77,"method":"tools/call","params":{"name":"call_api",)"
           R"("arguments":{"api_id":"storage","endpoint_id":"list","inputs":)" +
           inputs + "}}}";
  };
  struct Case {
    const char* name;
    std::string frame;
    json wantID;
    std::string wantMessage;  // Empty: a result.
  } cases[] = {
      {"Arguments600Deep", deepCall(600), 77, "parse error: json: exceeded max depth of 512"},
      {"Arguments3000Deep", deepCall(3000), 77, "parse error: json: exceeded max depth of 512"},
      {"IDAfterDeepParams",
       R"({"jsonrpc":"2.0","method":"tools/call","params":)" + std::string(600, '[') +
           std::string(600, ']') + R"(,"id":"late"})",
       "late", "parse error: json: exceeded max depth of 512"},
      {"StringIDNotUTF8", "{\"jsonrpc\":\"2.0\",\"id\":\"a\xff\xfe\",\"method\":\"ping\"}",
       "a\uFFFD\uFFFD", ""},
      // Numbers beyond a double's range are JSON: the call is made.
      {"HugeNumbersInArguments",
       R"({"jsonrpc":"2.0","id":78,"method":"tools/call","params":{"name":"call_api",)"
       R"("arguments":{"api_id":"none","endpoint_id":"post","inputs":{"n":1e400,"m":-1e400}}}})",
       78, ""},
  };
  WorkerProcess worker({"mcp-serve"}, env());
  worker.Send(
      R"({"jsonrpc":"2.0","id":1,"method":"initialize","params":{"protocolVersion":"2025-06-18"}})");
  ASSERT_TRUE(worker.ReadJSON().is_object());
  worker.Send(R"({"jsonrpc":"2.0","method":"notifications/initialized"})");
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    worker.Send(c.frame);
    json answer = worker.ReadJSON();
    ASSERT_TRUE(answer.is_object()) << "no answer, or not valid UTF-8";
    EXPECT_EQ(answer["id"], c.wantID) << answer;
    if (c.wantMessage.empty()) {
      EXPECT_TRUE(answer.contains("result")) << answer;
      continue;
    }
    EXPECT_EQ(answer.value("/error/code"_json_pointer, 0), -32700) << answer;
    EXPECT_EQ(answer.value("/error/message"_json_pointer, ""), c.wantMessage) << answer;
  }
  worker.EndInput();
  EXPECT_EQ(worker.Wait(), 0);
}

// Calls with megabytes of arguments each wait on the backend without keeping the others from
// it: the backend holds every request until all of them have arrived, which they do only
// if none waits behind another's request, and then every call succeeds.
TEST_F(MCPServeProcessTest, LargeCallsWaitOnTheBackendTogether) {
  constexpr int kLargeCalls = 8;
  // A connection holds a server thread while it stays open: one for each held request and
  // more for the catalogue lookups beside them.
  auto started = fakebackend::FakeBackendServer::Start({.AccountToken = "tok", .Threads = 32});
  ASSERT_TRUE(started) << started.error().message();
  backend_ = std::move(*started);
  writeConfig(json{{"api_url", backend_->URL()}, {"token", "tok"}}.dump());
  backend_->State().Catalog().AddAPI(
      {{"id", "slow"}, {"endpoints", {{{"id", "post"}, {"method", "POST"}, {"path", "/slow"}}}}});
  fakebackend::Fault answer;
  answer.Status = 200;
  answer.Body = "{}";
  answer.Times = 0;
  backend_->AddFault({"POST", "/slow"}, answer);
  // Each request waits for the last to arrive; a wait that gives up (a bound against a hung
  // test) lets every later one through at once.
  struct Gathering {
    std::mutex mu;
    std::condition_variable arrivals;
    int arrived = 0;
    bool heldApart = false;
  };
  auto gathering = std::make_shared<Gathering>();
  backend_->SetRequestObserver([gathering](const fakebackend::RecordedRequest& request) {
    if (request.Path != "/slow") return;
    std::unique_lock lock(gathering->mu);
    ++gathering->arrived;
    gathering->arrivals.notify_all();
    auto together = [&] { return gathering->arrived >= kLargeCalls || gathering->heldApart; };
    if (!gathering->arrivals.wait_for(lock, std::chrono::seconds(45), together)) {
      gathering->heldApart = true;
      gathering->arrivals.notify_all();
    }
  });
  WorkerProcess worker({"mcp-serve"}, env());
  worker.Send(R"({"jsonrpc":"2.0","id":0,"method":"initialize","params":{}})");
  ASSERT_TRUE(worker.ReadJSON().is_object());
  // 1.1 MiB of inputs each.
  const std::string inputs = R"({"blob":")" + std::string(1100 << 10, 'x') + R"("})";
  for (int id = 1; id <= kLargeCalls; ++id)
    worker.Send(R"({"jsonrpc":"2.0","id":)" + std::to_string(id) +
                R"(,"method":"tools/call","params":{"name":"call_api","arguments":)"
                R"({"api_id":"slow","endpoint_id":"post","inputs":)" +
                inputs + "}}}");
  std::set<int> answered;
  for (int i = 0; i < kLargeCalls; ++i) {
    json call = json::parse(worker.NextLine(std::chrono::minutes(3)).value_or(""), nullptr, false);
    ASSERT_TRUE(call.is_object()) << "no answer";
    EXPECT_EQ(call.value("/result/isError"_json_pointer, true), false) << call;
    EXPECT_EQ(call.value("/result/content/0/text"_json_pointer, ""), "{}") << call;
    answered.insert(call.value("id", 0));
  }
  EXPECT_EQ(answered.size(), std::size_t{kLargeCalls});
  std::lock_guard lock(gathering->mu);
  EXPECT_FALSE(gathering->heldApart) << "a call reached the backend only after another's reply";
  worker.EndInput();
  EXPECT_EQ(worker.Wait(), 0);
}

TEST_F(MCPServeProcessTest, ShutdownThenEndOfInputExitsZero) {
  WorkerProcess worker({"mcp-serve"}, env());
  worker.Send(R"({"jsonrpc":"2.0","id":1,"method":"shutdown"})");
  EXPECT_EQ(worker.ReadJSON(), (json{{"jsonrpc", "2.0"}, {"id", 1}}));
  worker.EndInput();
  EXPECT_EQ(worker.Wait(), 0);
}

TEST_F(MCPServeProcessTest, ExitCodes) {
  fs::create_directory(home_.path() / "real");
  struct Case {
    const char* name;
    std::vector<std::string> argv;
    std::function<void()> arrange;
    int wantCode;
    std::string wantErrors;
  } cases[] = {
      {"ExtraArgument",
       {"mcp-serve", "x"},
       [] {},
       2,
       "quorbel-worker: mcp-serve takes no arguments\n"},
      {"ConfigIsASymbolicLink",
       {"mcp-serve"},
       [&] {
         fs::remove(home_.path() / "config.json");
         std::ofstream(home_.path() / "real" / "config.json") << "{}";
         fs::create_symlink(home_.path() / "real" / "config.json", home_.path() / "config.json");
       },
       1,
       "quorbel-worker: MCP config must be a regular file\n"},
      {"ConfigNotJSON",
       {"mcp-serve"},
       [&] {
         fs::remove(home_.path() / "config.json");
         writeConfig("{");
       },
       1,
       ""},
      {"InvalidBackendURL",
       {"mcp-serve"},
       [&] { writeConfig(R"({"api_url":"ftp://example.com"})"); },
       1,
       "quorbel-worker: mcpserve: backend URL is invalid\n"},
      {"MissingConfigIsFine",
       {"mcp-serve"},
       [&] { fs::remove(home_.path() / "config.json"); },
       0,
       ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    c.arrange();
    WorkerProcess worker(c.argv, env());
    worker.EndInput();
    EXPECT_EQ(worker.Wait(), c.wantCode);
    std::string errors = worker.Errors();
    if (c.wantCode == 1 && c.wantErrors.empty()) {
      EXPECT_TRUE(errors.starts_with("quorbel-worker: decode MCP config: ")) << errors;
      continue;
    }
    EXPECT_EQ(errors, c.wantErrors);
  }
}

}  // namespace
