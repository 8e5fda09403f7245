/*
 * Times one minimal agent turn. measureCodexBaseline makes a private temporary folder, opens a
 * prewarmed session there through the factory it is given, sends a fixed prompt, waits for the
 * matching reply and writes the elapsed milliseconds. Scoped guards release the folder and the
 * session on every return path. runCodexBaseline wraps this with the real clock, a time limit and
 * a factory built from the command line alone.
 */
#include "cmd/quorbel-worker-next/codex_baseline.h"

#include <sys/stat.h>

#include <cerrno>
#include <filesystem>
#include <random>
#include <string>
#include <system_error>

#include "base/concurrency/chan.h"
#include "base/concurrency/clock.h"
#include "base/concurrency/context.h"
#include "base/sprintf.h"
#include "base/system/fd.h"
#include "base/system/os_error.h"
#include "nativeagent/factory.h"
#include "workercore/agent_factory.h"
#include "workercore/native_receipt.h"
#include "workercore/result.h"
#include "workercore/session.h"
#include "workercore/turn.h"

namespace cmd {

const char* const kCodexBaselinePrompt =
    "Do not use tools. Reply with only the concatenation, without quotes or spaces, of these "
    "fragments in order: \"DIRECT\", \"_AGENT_\", \"BASELINE\", \"_\", \"DONE\".";
// Compared byte for byte with the turn's final output in awaitBaselineReply.
const char* const kCodexBaselineReply = "DIRECT_AGENT_BASELINE_DONE";

namespace {

constexpr const char* kBaselineID = "quorbel-direct-agent-baseline";
constexpr auto kBaselineLimit = std::chrono::seconds(120);

// A new folder only the owner may enter, "quorbel-direct-agent-" and a random number.
base::Result<std::filesystem::path> createBaselineFolder() {
  std::error_code ec;
  std::filesystem::path temporary = std::filesystem::temp_directory_path(ec);
  // When the system names no temporary directory, "/tmp" is used instead.
  if (ec) temporary = "/tmp";
  std::random_device seed;
  std::mt19937_64 random(seed());
  for (int attempt = 0; attempt < 10000; ++attempt) {
    std::filesystem::path dir =
        temporary / ("quorbel-direct-agent-" + std::to_string(random() % 4294967296u));
    // mkdir with mode 0700 creates and claims the folder in one step; a name already taken gives
    // EEXIST and the loop draws another, while any other error ends the search.
    if (::mkdir(dir.c_str(), 0700) == 0) return dir;
    if (errno != EEXIST) return base::Fail(base::PathError("mkdir", dir.string(), errno));
  }
  return base::Fail(base::New("mkdir: too many existing baseline folders"));
}

workercore::Turn baselineTurn(const std::filesystem::path& dir) {
  workercore::Turn turn;
  turn.SessionID = kBaselineID;
  turn.Tool = "codex";
  turn.Model = "gpt-5.6-terra";
  turn.ThinkingDepth = "low";
  turn.Directory = dir.string();
  turn.Prewarm = true;
  return turn;
}

// Reads results until the turn ends; the duration is taken when it does.
base::Error awaitBaselineReply(const base::Context& ctx, workercore::Session& session, int output,
                               base::Clock& clock, base::Clock::SystemTime started) {
  std::shared_ptr<base::Chan<workercore::Result>> results = session.Results();
  for (;;) {
    // Recv returns when a result arrives, the queue closes or ctx ends.
    auto result = results->Recv(ctx);
    // The session ends with the same context, so a result that its end caused may be
    // waiting too: the end of the context is what happened.
    if (!result || ctx.Err()) return base::Errorf("direct baseline timed out: %w", ctx.Err());
    // A receive that succeeded but carried no value is taken as the closed queue.
    if (!*result) return base::New("direct baseline result stream closed");
    const workercore::Result& received = **result;
    // Events only report progress: a tool call or tool result fails the measurement at once, and
    // any other event is skipped.
    if (received.Event) {
      if (received.Event->Type == "tool_call" || received.Event->Type == "tool_result")
        return base::New("direct baseline used a tool");
      continue;
    }
    // The first result that is not an event ends the turn, and it must be idle with exactly the
    // expected reply.
    if (received.Status != "idle" || received.Output != kCodexBaselineReply)
      return base::New("direct baseline returned an unexpected terminal result");
    auto elapsed =
        std::chrono::duration_cast<std::chrono::milliseconds>(clock.Now() - started).count();
    // A clock that did not advance, or went back, fails the measurement instead of writing 0 or a
    // negative number.
    if (elapsed <= 0) return base::New("direct baseline duration is not positive");
    // A turn of 1834 ms writes "1834\n".
    return base::WriteAll(output, std::to_string(elapsed) + "\n");
  }
}

}  // namespace

base::Error measureCodexBaseline(const base::Context& ctx, int output,
                                 workercore::AgentFactory& opener, base::Clock& clock) {
  auto dir = createBaselineFolder();
  if (!dir) return base::Errorf("create direct baseline workspace: %w", dir.error());
  // Declared before the session guard, so it is destroyed after it: the session is closed before
  // its working folder is deleted.
  struct removeFolder {
    std::filesystem::path dir;
    ~removeFolder() {
      std::error_code ignored;  // What cannot be removed stays; the measurement stands.
      std::filesystem::remove_all(dir, ignored);
    }
  } cleanup{*dir};

  auto session = opener.Open(ctx, baselineTurn(*dir));
  if (!session) return base::Errorf("prewarm direct baseline: %w", session.error());
  struct closeSession {
    std::shared_ptr<workercore::Session> session;
    ~closeSession() {
      // Close errors are dropped so they cannot replace the measurement's own result.
      if (base::Error err = session->Close()) (void)err;  // The measurement is what counts.
    }
  } closing{*session};

  // Taken after Open returns, so the prewarm falls outside the measured time.
  base::Clock::SystemTime started = clock.Now();
  if (auto sent = (*session)->Send(ctx, kBaselineID, kCodexBaselinePrompt); !sent)
    return base::Errorf("start direct baseline turn: %w", sent.error());
  return awaitBaselineReply(ctx, **session, output, clock, started);
}

base::Error runCodexBaseline(const std::vector<std::string>& codexCommand, int output) {
  // ctx ends after kBaselineLimit, 120 seconds, which awaitBaselineReply reports as a timeout.
  auto [ctx, cancel] = base::Scoped(base::WithTimeout(base::Context::Background(), kBaselineLimit));
  nativeagent::Config config;
  config.CodexCommand = codexCommand;
  nativeagent::Factory factory = nativeagent::New(std::move(config));
  return measureCodexBaseline(ctx, output, factory, base::RealClock());
}

}  // namespace cmd
