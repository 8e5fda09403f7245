// The real executable stopping a fake claude that flooded its output: the agent's
// answer to the stop reaches the backend. The worker reads only a few pipe reads of the
// agent's output ahead of what it has taken in, so the answer is read within the stop's
// grace however much the agent wrote before it.
#include <signal.h>
#include <sys/stat.h>

#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "support/fake_agent_programs.h"
#include "support/files.h"
#include "support/temp_dir.h"
#include "support/worker_run/session_commands.h"
#include "support/worker_run/worker_harness.h"

namespace {

using nlohmann::json;

// Some 9 MB of assistant lines, in one write: each holds a long list of small numbers,
// which take the worker longer to read than text of their size.
constexpr std::size_t kFloodBytes = 9 << 20;
constexpr int kNumbersPerLine = 1'000;

std::string floodText() {
  json line = {{"type", "assistant"},
               {"session_id", "native-1"},
               {"message",
                {{"role", "assistant"},
                 {"content", json::array({{{"type", "text"},
                                           {"text", "working"},
                                           {"marks", std::vector<int>(kNumbersPerLine, 0)}}})}}}};
  const std::string once = line.dump() + "\n";
  std::string text;
  while (text.size() < kFloodBytes) text += once;
  return text;
}

class FloodStopProcessTest : public testing::Test {
 protected:
  void SetUp() override { ASSERT_TRUE(harness_.HasBackend()); }

  testsupport::ProcessUnderTest startWorker(const testsupport::FakeAgentRun& claude) const {
    std::vector<std::string> more = {
        "QUORBEL_TOKEN=" + std::string(workerrun::kAccountToken),
        "QUORBEL_CLAUDE_EXECUTABLE=" + testsupport::FakeAgentProgram("fake-claude").string()};
    for (const std::string& variable : claude.Variables()) more.push_back(variable);
    return harness_.Start({"run", "-poll-interval", "100ms"}, harness_.Environment(more));
  }

  // The session's events the backend holds, as "type: text", in sequence order.
  std::vector<std::string> events() const {
    std::vector<std::string> seen;
    for (const json& event : harness_.Backend().State().Events().Events("s1"))
      seen.push_back(event.value("event_type", "") + ": " + event.value("text", ""));
    return seen;
  }

  workerrun::WorkerHarness harness_{WORKER_PATH};
};

// The agent floods its output, says so on a FIFO, and answers the interrupt with its
// turn's result. (The worker once read 8 MB of output ahead of its parser: at the stop
// the answer waited behind seconds of parsing, past the stop's grace, and was lost.)
TEST_F(FloodStopProcessTest, TheAnswerToAStopReachesTheBackendBehindAFlood) {
  testsupport::TempDir sync;
  const std::string flooded = (sync.path() / "flooded").string();
  ASSERT_EQ(::mkfifo(flooded.c_str(), 0600), 0);
  json turn = json::array(
      {{{"echo", true}}, {{"raw", floodText()}}, {{"notify", flooded}}, {{"hang", true}}});
  json interrupted = json::array({{{"result", "stopped answer"}}});
  testsupport::FakeAgentRun claude(
      "FAKE_CLAUDE",
      {{"session_id", "native-1"}, {"turns", json::array({turn})}, {"on_interrupt", interrupted}});
  auto worker = startWorker(claude);
  ASSERT_TRUE(harness_.Registered(1));
  workerrun::SessionCommands session("s1", "claude");
  harness_.Offer(session.Start("go", harness_.TemporarySessionFolder("s1"), /*temporary=*/true));
  ASSERT_EQ(testsupport::ReadFileText(flooded), "done\n");
  std::vector<pid_t> children = workerrun::ChildrenOf(worker.pid());
  ASSERT_EQ(children.size(), 1u);

  harness_.Offer(session.Stop());
  // Reports: "running", then "stopped", which follows the session's events.
  ASSERT_TRUE(harness_.WaitFor("POST", "/worker/sessions/s1/output", 2));
  EXPECT_EQ(events(),
            (std::vector<std::string>{"user_message: go", "assistant_message: stopped answer"}))
      << worker.Errors();
  // The stop ended the agent.
  EXPECT_TRUE(workerrun::WaitForExit(children[0]));
  worker.Signal(SIGTERM);
  (void)worker.Wait();
}

}  // namespace
