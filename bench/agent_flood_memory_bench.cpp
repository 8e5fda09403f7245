// Peak memory of one agent session whatever its agent sends: a claude turn of one
// million lines, and an ACP prompt with 300,000 tool-call updates, each beside an
// idle session of the same client (one short turn) as the floor. Every figure is
// the peak resident size of a process of its own that runs only that session, so
// the floods do not raise each other's peaks.
#include <sys/resource.h>
#include <unistd.h>

#include <benchmark/benchmark.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/processes/exec.h"
#include "base/system/environment.h"
#include "bench_ratio.h"
#include "velmorrow/claude/stream/client.h"
#include "velmorrow/internal/acpclient/client.h"

namespace {

using nlohmann::json;
namespace stream = velmorrow::claude::stream;
namespace acpclient = velmorrow::internal::acpclient;

// The argument that makes this program a child running one flood; peakRSS passes it and main
// checks for it.
constexpr std::string_view kFloodFlag = "--flood=";

std::string fakeAgent(std::string_view name) {
  return (std::filesystem::path(QUORBEL_SOURCE_DIR) / "tests/support/fake_agents" / name).string();
}

// A scenario file for a fake agent whose variables start with `prefix`, removed with
// its folder when it goes.
class scenarioFile {
 public:
  // mkdtemp replaces the XXXXXX of the template in place, so dir holds the real folder name only
  // after the call; the program aborts if no folder can be made.
  scenarioFile(std::string_view prefix, const json& scenario) : prefix_(prefix) {
    std::string dir = (std::filesystem::temp_directory_path() / "agent-flood-XXXXXX").string();
    if (mkdtemp(dir.data()) == nullptr) std::abort();
    dir_ = dir;
    std::ofstream(dir_ / "scenario.json") << scenario.dump();
  }
  // Copying is refused because each copy's destructor would remove the same folder, leaving the
  // other pointing at nothing.
  scenarioFile(const scenarioFile&) = delete;
  scenarioFile& operator=(const scenarioFile&) = delete;
  // The error_code overload keeps a failed removal from throwing out of the destructor.
  ~scenarioFile() {
    std::error_code ignored;
    std::filesystem::remove_all(dir_, ignored);
  }

  // This process's environment, pointing the fake at the scenario.
  std::vector<std::string> Environment() const {
    // The fake inherits everything this process has, plus the one variable naming the scenario.
    std::vector<std::string> env = base::ProcessEnvironment();
    env.push_back(prefix_ + "_SCENARIO=" + (dir_ / "scenario.json").string());
    return env;
  }

 private:
  std::string prefix_;
  std::filesystem::path dir_;
};

// With lines at 0 the turn is only the echo and the result, which makes it the idle floor. The
// scenario object outlives Close, so its folder stays for the whole session.
base::Error claudeTurn(int lines) {
  json turn = json::array({{{"echo", true}}});
  if (lines > 0) turn.push_back({{"assistant", "a line of the agent's answer"}, {"times", lines}});
  turn.push_back({{"result", "done"}});
  scenarioFile scenario("FAKE_CLAUDE", {{"turns", json::array({turn})}});
  stream::Options options;
  options.Executable = fakeAgent("fake-claude");
  options.Environment = scenario.Environment();
  std::unique_ptr<stream::Client> client = TRY(stream::Client::New(std::move(options)));
  TRY(client->Start(base::Context::Background()));
  std::shared_ptr<stream::Pending> pending =
      TRY(client->BeginPrompt(base::Context::Background(), "go"));
  TRY(client->Await(base::Context::Background(), pending));
  return client->Close();
}

// One raw action repeats the same tool-call update `updates` times; the idle floor, with updates
// at 0, only answers the prompt with end_turn.
base::Error acpPrompt(int updates) {
  json update = {{"jsonrpc", "2.0"},
                 {"method", "session/update"},
                 {"params",
                  {{"sessionId", "sess-1"},
                   {"update",
                    {{"sessionUpdate", "tool_call_update"},
                     {"toolCallId", "call-1"},
                     {"title", "Reading a file of the project"},
                     {"status", "in_progress"}}}}}};
  json actions = json::array();
  // The dumped update already ends in "\n", which is why the action adds no newline of its own.
  if (updates > 0)
    actions.push_back({{"raw", update.dump() + "\n"}, {"repeat", updates}, {"newline", false}});
  actions.push_back({{"respond", {{"result", {{"stopReason", "end_turn"}}}}}});
  scenarioFile scenario("FAKE_ACP", {{"methods", {{"session/prompt", json::array({actions})}}}});
  acpclient::Options options;
  options.Command = {fakeAgent("fake-acp")};
  options.Environment = scenario.Environment();
  std::unique_ptr<acpclient::Client> client = TRY(acpclient::Client::New(std::move(options)));
  TRY(client->Start(base::Context::Background()));
  TRY(client->NewSession(base::Context::Background(), {}));
  std::shared_ptr<acpclient::PendingPrompt> pending =
      TRY(client->BeginPrompt(base::Context::Background(), "go", {}));
  TRY(client->AwaitPrompt(base::Context::Background(), pending));
  return client->Close();
}

// Any other name returns an error, which main prints before exiting with status 1.
base::Error runFlood(std::string_view name) {
  if (name == "claude-idle") return claudeTurn(0);
  if (name == "claude-lines") return claudeTurn(1000000);
  if (name == "acp-idle") return acpPrompt(0);
  if (name == "acp-updates") return acpPrompt(300000);
  return base::New("unknown flood");
}

// Runs the flood in a process of its own and reports its peak resident size.
void peakRSS(benchmark::State& state, const char* flood) {
  // Each flood starts this binary again through /proc/self/exe, so the child's peak counts only
  // that one session and never the peaks of earlier floods.
  for (auto _ : state) {
    base::exec::Command command;
    command.Argv = {"/proc/self/exe", std::string(kFloodFlag) + flood};
    base::Result<base::exec::Output> output = base::exec::Run(base::Context::Background(), command);
    // A child that failed to run, or exited nonzero, skips the benchmark with its stderr or the
    // run error, and no counter is set.
    if (!output || output->ExitCode != 0) {
      state.SkipWithError(output ? output->Stderr.c_str() : output.error().message().c_str());
      return;
    }
    // The child prints ru_maxrss in KiB, so dividing by 1024 gives MiB; "204800" becomes 200.
    state.counters["peak_rss_MiB"] = std::stod(output->Stdout) / 1024;
  }
}

// One iteration means one child per benchmark; the seconds reported are the child's whole run,
// start-up included.
BENCHMARK_CAPTURE(peakRSS, ClaudeIdleSession, "claude-idle")
    ->Iterations(1)
    ->Unit(benchmark::kSecond);
BENCHMARK_CAPTURE(peakRSS, ClaudeMillionLineTurn, "claude-lines")
    ->Iterations(1)
    ->Unit(benchmark::kSecond);
BENCHMARK_CAPTURE(peakRSS, ACPIdleSession, "acp-idle")->Iterations(1)->Unit(benchmark::kSecond);
BENCHMARK_CAPTURE(peakRSS, ACPToolUpdateFlood, "acp-updates")
    ->Iterations(1)
    ->Unit(benchmark::kSecond);

}  // namespace

// With exactly the flood argument, the program runs that session and prints its own peak;
// otherwise it runs the benchmarks.
int main(int argc, char** argv) {
  if (argc == 2 && std::string_view(argv[1]).starts_with(kFloodFlag)) {
    if (base::Error err = runFlood(std::string_view(argv[1]).substr(kFloodFlag.size()))) {
      std::fprintf(stderr, "%s\n", err.message().c_str());
      return 1;
    }
    rusage usage{};
    getrusage(RUSAGE_SELF, &usage);
    std::printf("%ld\n", usage.ru_maxrss);  // KiB.
    return 0;
  }
  // The names carry "/iterations:1" because each benchmark fixes its iteration count; each flood's
  // peak_rss_MiB counter is compared with its client's idle session.
  return benchratio::RunAndCompare(argc, argv,
                                   {{"peakRSS/ClaudeMillionLineTurn/iterations:1",
                                     "peakRSS/ClaudeIdleSession/iterations:1", "peak_rss_MiB"},
                                    {"peakRSS/ACPToolUpdateFlood/iterations:1",
                                     "peakRSS/ACPIdleSession/iterations:1", "peak_rss_MiB"}});
}
