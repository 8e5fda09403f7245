// Calls running at once: the in-flight bound, cancellation, the end of input, and whole
// lines under concurrent large answers. Also run under ThreadSanitizer.
#include <atomic>
#include <condition_variable>
#include <set>

#include "base/concurrency/select.h"

#include <gtest/gtest.h>

#include "mcpserve/protocol/large_calls.h"
#include "server_harness.h"

namespace {

using mcpservetest::CallFrame;
using mcpservetest::ServerHarness;
using nlohmann::json;

// Handlers that park until released, and counts of how many are parked and how many
// left on their call's cancellation.
class Gate {
 public:
  base::Result<mcpserve::ToolResult> Park(const base::Context& ctx) {
    {
      std::lock_guard lock(mu_);
      ++parked_;
    }
    cv_.notify_all();
    (void)base::Select(base::SignalCase(open_), base::DoneCase(ctx));
    if (ctx.Err()) {
      {
        std::lock_guard lock(mu_);
        ++cancelled_;
      }
      cv_.notify_all();
      return mcpserve::ToolResult::Text("cancelled");
    }
    return mcpserve::ToolResult::Text("released");
  }
  // Waits (up to 30 s) until `count` handlers are parked.
  bool WaitParked(int count) {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, std::chrono::seconds(30), [&] { return parked_ >= count; });
  }
  // Waits (up to 30 s) until `count` handlers have left on their cancellation.
  bool WaitCancelled(int count) {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, std::chrono::seconds(30), [&] { return cancelled_ >= count; });
  }
  void Open() { open_.Fire(); }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  int parked_ = 0;
  int cancelled_ = 0;
  base::Signal open_;
};

std::string textOf(const json& frame) { return frame["result"]["content"][0]["text"]; }

// Releases the parked calls, ends the input and gives every answer once Serve has returned:
// every call is answered before it returns, so whatever was written then is all there is.
std::vector<json> answersOnceReleased(Gate& gate, ServerHarness& h) {
  gate.Open();
  h.EndInput();
  EXPECT_FALSE(h.Wait());
  std::vector<json> answers;
  for (const std::string& line : h.RemainingLines()) answers.push_back(json::parse(line));
  return answers;
}

TEST(ServerConcurrencyTest, ThirtyThirdCallIsBusyAtOnceButCancellationsStillWork) {
  auto gate = std::make_shared<Gate>();
  ServerHarness h([gate](const base::Context& ctx, const mcpserve::Operation&, std::string_view) {
    return gate->Park(ctx);
  });
  h.StartInitialized();
  for (int i = 1; i <= 32; ++i) h.Send(CallFrame(std::to_string(i), "get_workspace"));
  ASSERT_TRUE(gate->WaitParked(32));
  h.Send(CallFrame("33", "get_workspace"));
  EXPECT_EQ(
      h.ReadLine(),
      R"({"jsonrpc":"2.0","id":33,"error":{"code":-32001,"message":"server busy","data":""}})");
  h.Send(R"({"jsonrpc":"2.0","method":"notifications/cancelled","params":{"requestId":1}})");
  ASSERT_TRUE(gate->WaitCancelled(1));
  std::set<int> ids;
  for (const json& answer : answersOnceReleased(*gate, h)) {
    EXPECT_EQ(textOf(answer), "released");
    ids.insert(answer["id"].get<int>());
  }
  EXPECT_EQ(ids.size(), 31u);
  EXPECT_FALSE(ids.contains(1)) << "a cancelled request gets no response";
}

// Large calls work a few at a time however many the client sends, so that the memory
// their work takes does not grow with their number, but a call waiting on a peer holds no
// place: every large call can wait at once, while a small call runs beside them.
TEST(ServerConcurrencyTest, LargeCallsWorkAFewAtATimeAndWaitTogether) {
  constexpr int kCalls = 4;
  auto working = std::make_shared<Gate>();
  auto waiting = std::make_shared<Gate>();
  auto now = std::make_shared<std::atomic<int>>(0);
  auto most = std::make_shared<std::atomic<int>>(0);
  ServerHarness h([=](const base::Context& ctx, const mcpserve::Operation&,
                      std::string_view arguments) -> base::Result<mcpserve::ToolResult> {
    if (arguments.size() < mcpserve::kLargeInputBytes) return mcpserve::ToolResult::Text("small");
    TRY(mcpserve::AdmitLargeCall(ctx));
    int count = ++*now;
    int seen = most->load();
    while (count > seen && !most->compare_exchange_weak(seen, count)) {
    }
    (void)working->Park(ctx);
    --*now;
    mcpserve::YieldLargeCall();  // As before a request to the backend.
    return waiting->Park(ctx);
  });
  h.StartInitialized();
  const std::string large =
      R"(,"arguments":{"pad":")" + std::string(mcpserve::kLargeInputBytes, 'x') + R"("})";
  for (int id = 1; id <= kCalls; ++id)
    h.Send(CallFrame(std::to_string(id), "get_workspace", large));
  ASSERT_TRUE(working->WaitParked(mcpserve::kLargeCallsAtOnce));
  h.Send(CallFrame("0", "get_workspace"));
  json small = h.ReadJSON();
  EXPECT_EQ(small["id"], 0);
  EXPECT_EQ(textOf(small), "small");
  working->Open();
  ASSERT_TRUE(waiting->WaitParked(kCalls)) << "a waiting call kept another from its work";
  EXPECT_EQ(most->load(), mcpserve::kLargeCallsAtOnce);
  std::set<int> ids;
  for (const json& answer : answersOnceReleased(*waiting, h)) {
    EXPECT_EQ(textOf(answer), "released");
    ids.insert(answer["id"].get<int>());
  }
  EXPECT_EQ(ids, (std::set<int>{1, 2, 3, 4}));
}

// A client that keeps as many calls in flight as there are places, sending the next one
// whenever an answer arrives, is never told the server is busy: a place is free again before
// its answer is written.
TEST(ServerConcurrencyTest, FullWindowOfCallsIsNeverBusy) {
  constexpr int kWindow = 32;
  constexpr int kCalls = 2000;
  ServerHarness h([](const base::Context&, const mcpserve::Operation&,
                     std::string_view) -> base::Result<mcpserve::ToolResult> {
    return mcpserve::ToolResult::Null();
  });
  h.StartInitialized();
  int sent = 0;
  for (; sent < kWindow; ++sent) h.Send(CallFrame(std::to_string(sent), "get_workspace"));
  int busy = 0;
  for (int answered = 0; answered < kCalls; ++answered) {
    json answer = h.ReadJSON();
    ASSERT_TRUE(answer.is_object());
    if (answer.contains("error")) ++busy;
    if (sent < kCalls) h.Send(CallFrame(std::to_string(sent++), "get_workspace"));
  }
  EXPECT_EQ(busy, 0);
}

TEST(ServerConcurrencyTest, CancellationBeforeItsRequestCancelsItAtStart) {
  auto cancelledAtStart = std::make_shared<std::atomic<int>>(0);
  ServerHarness h([cancelledAtStart](const base::Context& ctx, const mcpserve::Operation&,
                                     std::string_view) -> base::Result<mcpserve::ToolResult> {
    if (ctx.Err()) ++*cancelledAtStart;
    return mcpserve::ToolResult::Text(ctx.Err() ? "cancelled at start" : "ran");
  });
  h.StartInitialized();
  h.Send(R"({"jsonrpc":"2.0","method":"notifications/cancelled","params":{"requestId": 7 }})");
  // The reading thread notes the cancellation before it reads the next frame.
  h.Send(CallFrame(R"("7")", "get_workspace"));
  EXPECT_EQ(h.ReadJSON()["result"]["content"][0]["text"], "ran") << R"(7 does not cancel "7")";
  // Of two calls with id 7, one takes the early cancellation (and gets no response), the
  // other runs: an early cancellation is used once.
  h.Send(CallFrame("7", "get_workspace"));
  h.Send(CallFrame("7", "get_workspace"));
  h.EndInput();
  EXPECT_FALSE(h.Wait());
  std::vector<std::string> lines = h.RemainingLines();
  ASSERT_EQ(lines.size(), 1u);
  json answer = json::parse(lines[0]);
  EXPECT_EQ(answer["id"], 7);
  EXPECT_EQ(textOf(answer), "ran");
  EXPECT_EQ(cancelledAtStart->load(), 1);
}

TEST(ServerConcurrencyTest, CancellationOfARunningCall) {
  auto gate = std::make_shared<Gate>();
  ServerHarness h([gate](const base::Context& ctx, const mcpserve::Operation&, std::string_view) {
    return gate->Park(ctx);
  });
  h.StartInitialized();
  h.Send(CallFrame(R"("a")", "get_workspace"));
  h.Send(CallFrame(R"("b")", "get_workspace"));
  ASSERT_TRUE(gate->WaitParked(2));
  h.Send(R"({"jsonrpc":"2.0","method":"notifications/cancelled","params":{"requestId":"b"}})");
  ASSERT_TRUE(gate->WaitCancelled(1));
  gate->Open();
  json released = h.ReadJSON();
  EXPECT_EQ(released["id"], "a");
  EXPECT_EQ(textOf(released), "released");
  h.EndInput();
  EXPECT_FALSE(h.Wait());
  EXPECT_EQ(h.RemainingLines(), std::vector<std::string>{}) << "b gets no response";
}

TEST(ServerConcurrencyTest, EndOfInputAnswersEveryRunningCallFirst) {
  auto gate = std::make_shared<Gate>();
  ServerHarness h([gate](const base::Context& ctx, const mcpserve::Operation&, std::string_view) {
    return gate->Park(ctx);
  });
  h.StartInitialized();
  for (int i = 1; i <= 5; ++i) h.Send(CallFrame(std::to_string(i), "get_workspace"));
  ASSERT_TRUE(gate->WaitParked(5));
  h.EndInput();
  std::thread opener([gate] {
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    gate->Open();
  });
  EXPECT_FALSE(h.Wait());
  opener.join();
  std::vector<std::string> lines = h.RemainingLines();
  ASSERT_EQ(lines.size(), 5u);
  for (const std::string& line : lines) EXPECT_EQ(textOf(json::parse(line)), "released");
}

TEST(ServerConcurrencyTest, LargeConcurrentAnswersStayWholeLines) {
  constexpr int kCalls = 40;
  ServerHarness h([](const base::Context&, const mcpserve::Operation&,
                     std::string_view arguments) -> base::Result<mcpserve::ToolResult> {
    // Each answer is large enough to need many writes through the pipe.
    std::string fill(150000, static_cast<char>('a' + arguments.size() % 26));
    return mcpserve::ToolResult::Text(fill);
  });
  h.StartInitialized();
  std::thread writer([&h] {
    for (int i = 0; i < kCalls; ++i) {
      std::string args = R"(,"arguments":{"pad":")" + std::string(i, 'p') + "\"}";
      h.Send(CallFrame(std::to_string(i), "get_workspace", args));
    }
  });
  int results = 0;
  for (int i = 0; i < kCalls; ++i) {
    std::optional<std::string> line = h.ReadLine();
    ASSERT_TRUE(line);
    json frame = json::parse(*line, nullptr, false);
    ASSERT_TRUE(frame.is_object()) << line->substr(0, 200);
    if (frame.contains("result")) {
      ++results;
      EXPECT_EQ(textOf(frame).size(), 150000u);
    } else {
      EXPECT_EQ(frame["error"]["message"], "server busy");
    }
  }
  writer.join();
  EXPECT_GT(results, 0);
}

// The reader reuses its buffer for the frames after a call's: a call that reads its
// arguments only once the reader has gone on still reads its own.
TEST(ServerConcurrencyTest, ParkedCallsKeepTheirOwnFramesWhileTheReaderGoesOn) {
  constexpr int kCalls = 12;
  auto gate = std::make_shared<Gate>();
  // Each call answers its pad's length and its one byte ("mixed" for more than one).
  ServerHarness h([gate](const base::Context& ctx, const mcpserve::Operation&,
                         std::string_view arguments) -> base::Result<mcpserve::ToolResult> {
    (void)gate->Park(ctx);
    std::string pad = json::parse(arguments)["pad"];
    bool uniform = pad.find_first_not_of(pad.front()) == std::string::npos;
    return mcpserve::ToolResult::Text(std::to_string(pad.size()) +
                                      (uniform ? std::string(1, pad.front()) : "mixed"));
  });
  auto padLength = [](int i) { return std::size_t(i % 3 * 50000 + i + 1); };
  auto padByte = [](int i) { return static_cast<char>('a' + i); };
  h.StartInitialized();
  for (int i = 0; i < kCalls; ++i)
    h.Send(CallFrame(std::to_string(i), "get_workspace",
                     R"(,"arguments":{"pad":")" + std::string(padLength(i), padByte(i)) + "\"}"));
  ASSERT_TRUE(gate->WaitParked(kCalls));
  // Frames of other bytes go through the buffer before the calls read anything.
  h.Send(R"({"jsonrpc":"2.0","method":"notifications/cancelled","params":{"requestId":")" +
         std::string(120000, 'z') + "\"}}");
  h.Send(R"({"jsonrpc":"2.0","id":"p","method":"ping"})");
  EXPECT_EQ(h.ReadLine(), R"({"jsonrpc":"2.0","id":"p","result":{}})");
  std::set<int> ids;
  for (const json& answer : answersOnceReleased(*gate, h)) {
    int id = answer["id"].get<int>();
    EXPECT_EQ(textOf(answer), std::to_string(padLength(id)) + padByte(id)) << "call " << id;
    ids.insert(id);
  }
  EXPECT_EQ(ids.size(), std::size_t{kCalls});
}

TEST(ServerConcurrencyTest, EarlyCancellationsAreBounded) {
  mcpserve::InflightTable table(3);
  for (int i = 0; i < 10; ++i) table.Cancel(std::to_string(i));
  EXPECT_EQ(table.EarlyCount(), 3u);
  bool cancelled = false;
  table.Register("2", [&] { cancelled = true; });
  EXPECT_FALSE(cancelled) << "the oldest were forgotten";
  table.Register("9", [&] { cancelled = true; });
  EXPECT_TRUE(cancelled);
  EXPECT_EQ(table.EarlyCount(), 2u);
}

// Long ids count by their bytes: a few of them are as much as the table keeps.
TEST(ServerConcurrencyTest, EarlyCancellationsAreBoundedInBytes) {
  mcpserve::InflightTable table;
  std::string id(300 << 10, 'x');
  for (char last = 'a'; last <= 'j'; ++last) table.Cancel(id + last);
  EXPECT_EQ(table.EarlyCount(), 3u);
  EXPECT_EQ(table.EarlyBytes(), 3 * (id.size() + 1));
  table.Cancel(std::string(2 << 20, 'y'));
  EXPECT_EQ(table.EarlyCount(), 3u) << "a key longer than the whole is not kept";
  bool cancelled = false;
  table.Register(id + 'j', [&] { cancelled = true; });
  EXPECT_TRUE(cancelled) << "the newest are kept";
  EXPECT_EQ(table.EarlyBytes(), 2 * (id.size() + 1));
}

// A cancellation looks a key up only among running keys of its length, and refuses one too
// long to remember before it looks among the early ones: a running call with an id that
// long is still found, and an id of the same length but other bytes is not taken for it.
TEST(ServerConcurrencyTest, LongIDsOfRunningCallsAreStillCancelled) {
  mcpserve::InflightTable table(4096, 1024);
  std::string id(4096, 'x');
  int cancelled = 0, other = 0;
  std::uint64_t running = table.Register(id, [&] { ++cancelled; });
  table.Register("short", [&] { ++other; });
  table.Cancel(std::string(4096, 'y'));
  EXPECT_EQ(cancelled, 0) << "same length, other bytes";
  EXPECT_EQ(table.EarlyCount(), 0u) << "too long to remember";
  table.Cancel(id);
  EXPECT_EQ(cancelled, 1);
  table.Unregister(id, running);
  table.Cancel(id);
  EXPECT_EQ(cancelled, 1) << "no longer running, and too long to remember";
  EXPECT_EQ(table.EarlyCount(), 0u);
  table.Cancel("short");
  EXPECT_EQ(other, 1);
}

TEST(ServerConcurrencyTest, ReusedKeyKeepsTheNewerRegistration) {
  mcpserve::InflightTable table;
  int first = 0, second = 0;
  std::uint64_t a = table.Register("k", [&] { ++first; });
  std::uint64_t b = table.Register("k", [&] { ++second; });
  table.Unregister("k", a);
  table.Cancel("k");
  EXPECT_EQ(first, 0);
  EXPECT_EQ(second, 1);
  table.Unregister("k", b);
  table.Cancel("k");
  EXPECT_EQ(table.EarlyCount(), 1u);
}

}  // namespace
