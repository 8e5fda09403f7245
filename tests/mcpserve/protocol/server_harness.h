// A server under test on real pipes: the test writes frames into its input and reads the
// lines it answers, while Serve runs on a thread of the harness.
#pragma once

#include <unistd.h>

#include <chrono>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "base/processes/signals.h"
#include "base/system/fd.h"
#include "mcpserve/protocol/server.h"
#include "support/line_reader.h"

namespace mcpservetest {

// Runs tools through a function the test sets; counts calls.
class FuncHandler final : public mcpserve::Handler {
 public:
  using Func = std::function<base::Result<mcpserve::ToolResult>(
      const base::Context&, const mcpserve::Operation&, std::string_view)>;
  explicit FuncHandler(Func func) : func_(std::move(func)) {}
  base::Result<mcpserve::ToolResult> Invoke(const base::Context& ctx,
                                            const mcpserve::Operation& name,
                                            std::string arguments) override {
    return func_(ctx, name, arguments);
  }

 private:
  Func func_;
};

// Collects diagnostic lines; safe from any thread.
class MemoryOutput final : public mcpserve::Output {
 public:
  base::Error Write(std::string_view bytes) override {
    std::lock_guard lock(mu_);
    text_.append(bytes);
    return nullptr;
  }
  std::string Text() const {
    std::lock_guard lock(mu_);
    return text_;
  }

 private:
  mutable std::mutex mu_;
  std::string text_;
};

struct HarnessOptions {
  std::int64_t maxFrameBytes = 0;
  int maxInflight = 0;
  mcpserve::RegistrySource registry = nullptr;
  bool withHandler = true;
};

class ServerHarness {
 public:
  explicit ServerHarness(FuncHandler::Func func = nullptr, HarnessOptions options = {})
      : handler_(func ? std::move(func) : echoArguments) {
    base::IgnoreSIGPIPE();
    auto in = base::MakePipe();
    auto out = base::MakePipe();
    EXPECT_TRUE(in && out);
    inRead_ = std::move(in->Read);
    inWrite_ = std::move(in->Write);
    outRead_ = std::move(out->Read);
    outWrite_ = std::move(out->Write);
    input_.emplace(inRead_.Get());
    output_.emplace(outWrite_.Get());
    auto server =
        mcpserve::New(&*input_, &*output_, &diagnostics_, options.withHandler ? &handler_ : nullptr,
                      options.maxFrameBytes, options.maxInflight, options.registry);
    EXPECT_TRUE(server) << server.error().message();
    server_ = std::move(*server);
  }
  ~ServerHarness() {
    EndInput();
    (void)Wait();
  }

  // Starts Serve on the harness's thread.
  void Start(base::Context ctx = base::Context::Background()) {
    thread_ = std::thread([this, ctx] { result_ = server_->Serve(ctx); });
  }
  void StartInitialized() {
    Start();
    Initialize();
  }
  // Writes raw bytes into the server's input.
  void WriteRaw(std::string_view bytes) {
    ASSERT_EQ(base::WriteAll(inWrite_.Get(), bytes).message(), "");
  }
  void Send(std::string_view line) { WriteRaw(std::string(line) + "\n"); }
  void Initialize() {
    Send(R"({"jsonrpc":"2.0","id":0,"method":"initialize","params":{}})");
    if (outRead_) ReadLine();
  }
  // The next answered line without its line feed; nullopt after `wait` or at end of output.
  // The default only turns a hung server into a failure: a sanitised build on a loaded
  // machine took over 30 s to escape and refuse a 12 MB answer.
  std::optional<std::string> ReadLine(std::chrono::milliseconds wait = std::chrono::minutes(2)) {
    if (!outRead_) return std::nullopt;
    if (!lines_) lines_.emplace(outRead_.Get());
    return lines_->Next(wait);
  }
  nlohmann::json ReadJSON() {
    std::optional<std::string> line = ReadLine();
    EXPECT_TRUE(line.has_value()) << "no answer";
    if (!line) return nullptr;
    return nlohmann::json::parse(*line, nullptr, /*allow_exceptions=*/false);
  }
  // True when nothing more is answered within `wait`.
  bool Silent(std::chrono::milliseconds wait = std::chrono::milliseconds(200)) {
    return !ReadLine(wait).has_value();
  }
  void EndInput() { inWrite_.Reset(); }
  // Closes the end the client reads answers from, so the server's writes fail.
  void CloseClientOutputEnd() { outRead_.Reset(); }
  // Waits for Serve to return and gives its result.
  base::Error Wait() {
    if (thread_.joinable()) thread_.join();
    return result_;
  }
  // Everything answered after Serve returned.
  std::vector<std::string> RemainingLines() {
    outWrite_.Reset();
    std::vector<std::string> lines;
    while (auto line = ReadLine()) lines.push_back(*line);
    return lines;
  }

  mcpserve::Server& server() { return *server_; }
  std::string Diagnostics() const { return diagnostics_.Text(); }

 private:
  static base::Result<mcpserve::ToolResult> echoArguments(const base::Context&,
                                                          const mcpserve::Operation&,
                                                          std::string_view arguments) {
    return mcpserve::ToolResult::RawJSON(std::string(arguments));
  }

  FuncHandler handler_;
  MemoryOutput diagnostics_;
  base::UniqueFd inRead_, inWrite_, outRead_, outWrite_;
  std::optional<mcpserve::FdInput> input_;
  std::optional<mcpserve::FdOutput> output_;
  std::unique_ptr<mcpserve::Server> server_;
  std::optional<testsupport::LineReader> lines_;  // Reads outRead_.
  base::Error result_;
  std::thread thread_;
};

// A tools/call frame.
inline std::string CallFrame(std::string_view id, std::string_view name,
                             std::string_view argumentsMember = R"(,"arguments":{})") {
  return std::string(R"({"jsonrpc":"2.0","id":)") + std::string(id) +
         R"(,"method":"tools/call","params":{"name":")" + std::string(name) + "\"" +
         std::string(argumentsMember) + "}}";
}

}  // namespace mcpservetest
