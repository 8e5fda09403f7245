// How far the claude stream client reads its agent's output ahead of the lines it has
// taken in: a few pipe reads, so that what the agent says after a flood (its answer to
// an interrupt) never waits behind megabytes of lines still to be taken in.
#include <sys/stat.h>

#include <cstddef>
#include <filesystem>
#include <string>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "base/concurrency/chan.h"
#include "support/fake_agent_programs.h"
#include "support/read_ahead.h"
#include "support/temp_dir.h"
#include "velmorrow/claude/stream/client.h"

namespace velmorrow::claude::stream {
namespace {

using nlohmann::json;

// Some 2 MB of lines in one write: several times what the client may hold.
constexpr std::size_t kFloodLines = 16'000;
// The agent's output the client queues ahead of its read loop, in pipe reads.
constexpr std::size_t kQueuedReads = 8;

// The agent floods its output and says so once its write has returned: all it wrote is
// then in the client but what its pipe holds.
TEST(ReadAheadTest, AFloodIsHeldOnlyAFewPipeReadsAheadOfTheLinesTakenIn) {
  const std::string line =
      json{{"type", "assistant"},
           {"session_id", "s-1"},
           {"message",
            {{"role", "assistant"},
             {"content", json::array({{{"type", "text"}, {"text", "working on it"}}})}}}}
          .dump() +
      "\n";
  testsupport::TempDir sync;
  const std::filesystem::path written = sync.path() / "written";
  ASSERT_EQ(::mkfifo(written.c_str(), 0600), 0);
  testsupport::FakeAgentRun run(
      "FAKE_CLAUDE", {{"session_id", "s-1"},
                      {"turns", json::array({json::array({{{"raw", line}, {"times", kFloodLines}},
                                                          {{"notify", written.string()}},
                                                          {{"hang", true}}})})}});
  Options options;
  options.Executable = testsupport::FakeAgentProgram("fake-claude").string();
  options.Environment = run.Environment();
  base::Result<std::unique_ptr<Client>> client = Client::New(std::move(options));
  ASSERT_TRUE(client.has_value()) << client.error().message();
  ASSERT_EQ((*client)->Start(base::Context::Background()).message(), "");
  ASSERT_TRUE((*client)->BeginPrompt(base::Context::Background(), "go").has_value());
  ASSERT_EQ(testsupport::AwaitNotice(written), "done\n");

  // Each line taken in is queued as an event or counted as dropped; the agent's "init"
  // line came first. Counted after the notice: the loop only takes in more meanwhile.
  const std::size_t takenIn = (*client)->Events()->Len() + (*client)->DroppedEvents();
  ASSERT_LE(takenIn, 1 + kFloodLines);
  const std::size_t held = (1 + kFloodLines - takenIn) * line.size();
  EXPECT_LE(held, testsupport::ReadAheadAtMost(run.StartedPid(), kQueuedReads, line.size()))
      << "bytes read ahead of the lines taken in";
  EXPECT_EQ((*client)->Close().message(), "");
}

}  // namespace
}  // namespace velmorrow::claude::stream
