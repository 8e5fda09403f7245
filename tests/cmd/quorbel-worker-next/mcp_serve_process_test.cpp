// The real executable's `mcp-serve` over pipes, with a config.json fixture and the fake
// backend: the handshake, the listing, the exit codes, and that answering them never loads
// the HTTP stack.
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "base/fd.h"
#include "base/signals.h"
#include "base/spawn.h"
#include "support/fake_backend/fake_backend_server.h"
#include "support/line_reader.h"
#include "support/temp_dir.h"

namespace {

namespace fs = std::filesystem;
using nlohmann::json;

// One run of the program with its standard streams on pipes.
class WorkerProcess {
 public:
  WorkerProcess(std::vector<std::string> argv, std::vector<std::string> env) {
    base::IgnoreSIGPIPE();
    auto in = base::MakePipe();
    auto out = base::MakePipe();
    auto err = base::MakePipe();
    EXPECT_TRUE(in && out && err);
    argv.insert(argv.begin(), WORKER_PATH);
    base::SpawnRequest request;
    request.Argv = std::move(argv);
    request.Env = std::move(env);
    request.Dir = "/";
    request.Stdin = in->Read.Get();
    request.Stdout = out->Write.Get();
    request.Stderr = err->Write.Get();
    auto pid = base::Spawn(request);
    EXPECT_TRUE(pid) << pid.error().message();
    pid_ = pid ? *pid : -1;
    input_ = std::move(in->Write);
    output_ = std::move(out->Read);
    errors_ = std::move(err->Read);
    lines_.emplace(output_.Get());
  }
  ~WorkerProcess() {
    if (pid_ > 0 && !reaped_) {
      kill(pid_, SIGKILL);
      (void)Wait();
    }
  }

  void Send(const std::string& line) {
    ASSERT_EQ(base::WriteAll(input_.Get(), line + "\n").message(), "");
  }
  json ReadJSON() {
    std::optional<std::string> line = lines_->Next(std::chrono::seconds(60));
    return json::parse(line.value_or(""), nullptr, /*allow_exceptions=*/false);
  }
  void EndInput() { input_.Reset(); }
  // The exit code once the process has ended, and everything it wrote to standard error.
  int Wait() {
    int status = 0;
    while (waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
    }
    reaped_ = true;
    return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  }
  std::string Errors() {
    std::string text;
    char buffer[4096];
    ssize_t n;
    while ((n = read(errors_.Get(), buffer, sizeof buffer)) > 0) text.append(buffer, n);
    return text;
  }
  bool Maps(std::string_view library) const {
    std::ifstream maps("/proc/" + std::to_string(pid_) + "/maps");
    std::string line;
    while (std::getline(maps, line))
      if (line.find(library) != std::string::npos) return true;
    return false;
  }

 private:
  pid_t pid_ = -1;
  bool reaped_ = false;
  base::UniqueFd input_, output_, errors_;
  std::optional<testsupport::LineReader> lines_;  // Reads output_.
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
  EXPECT_FALSE(worker.Maps("libcurl")) << "initialize and tools/list must not load libcurl";

  worker.Send(
      R"({"jsonrpc":"2.0","id":3,"method":"tools/call","params":{"name":"get_workspace"}})");
  json call = worker.ReadJSON();
  EXPECT_EQ(call["result"]["isError"], true);
  EXPECT_EQ(call["result"]["content"][0]["text"],
            "Error executing tool get_workspace: tool get_workspace is not available yet");
  worker.EndInput();
  EXPECT_EQ(worker.Wait(), 0);
  EXPECT_EQ(worker.Errors(), "MCP handler returned a classified error\n");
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
