// How far the ACP client reads its agent's output ahead of the lines it has taken in: a
// few pipe reads, so that what the agent says after a flood (its answer to a cancel)
// never waits behind megabytes of lines still to be taken in.
#include <sys/stat.h>

#include <cstddef>
#include <filesystem>
#include <string>

#include <gtest/gtest.h>

#include "base/concurrency/chan.h"
#include "support/read_ahead.h"
#include "support/temp_dir.h"
#include "velmorrow/internal/acpclient/fake_acp.h"

namespace velmorrow::internal::acpclient {
namespace {

// Some 1.5 MB of lines in one write: several times what the client may hold.
constexpr std::size_t kFloodLines = 16'000;
// The agent's output the client queues ahead of its read loop, in pipe reads.
constexpr std::size_t kQueuedReads = 8;

// Each line taken in is queued as an event or counted as dropped.
std::size_t linesTakenIn(const Client& client) {
  return client.Events()->Len() + client.DroppedEvents();
}

// The agent floods its output while a prompt runs and says so once its write has
// returned: all it wrote is then in the client but what its pipe holds.
TEST(ReadAheadTest, AFloodIsHeldOnlyAFewPipeReadsAheadOfTheLinesTakenIn) {
  const std::string line = json{{"jsonrpc", "2.0"},
                                {"method", "agent/progress"},
                                {"params", {{"text", "working on it"}, {"step", "reading"}}}}
                               .dump() +
                           "\n";
  testsupport::TempDir sync;
  const std::filesystem::path written = sync.path() / "written";
  ASSERT_EQ(::mkfifo(written.c_str(), 0600), 0);
  FakeACP fake(answers("session/prompt",
                       json::array({{{"raw", line}, {"repeat", kFloodLines}, {"newline", false}},
                                    {{"notify", written.string()}},
                                    {{"hang", true}}})));
  fake.open();
  const std::size_t before = linesTakenIn(*fake.client);  // The session's announcement.
  ASSERT_NE(fake.begin("go"), nullptr);
  ASSERT_EQ(testsupport::AwaitNotice(written), "done\n");

  // Counted after the notice: the loop only takes in more meanwhile.
  const std::size_t takenIn = linesTakenIn(*fake.client) - before;
  ASSERT_LE(takenIn, kFloodLines);
  const std::size_t held = (kFloodLines - takenIn) * line.size();
  EXPECT_LE(held, testsupport::ReadAheadAtMost(fake.run.StartedPid(), kQueuedReads, line.size()))
      << "bytes read ahead of the lines taken in";
  EXPECT_EQ(fake.client->Close().message(), "");
}

}  // namespace
}  // namespace velmorrow::internal::acpclient
