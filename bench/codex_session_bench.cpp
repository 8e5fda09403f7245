// A Codex session against the fake app-server, with nobody reading its results
// meanwhile, as when the runtime waits on a stop or on the backend: how long a stop
// takes to be confirmed ("stopped" received) while the agent emits 20 events a
// second, beside the same stop on a turn that emits nothing; and the peak memory
// (VmHWM) the session adds while its agent floods 100,000 tool events of 2 KB, beside
// a session whose agent sends nothing; and how long a close (a shutdown's) takes
// during such a flood, beside a silent agent's; all measured in the same run.
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/concurrency/chan.h"
#include "base/concurrency/context.h"
#include "nativeagent/codex_session.h"
#include "workercore/result.h"
#include "workercore/session.h"
#include "workercore/turn.h"

namespace {

using nlohmann::json;
using Clock = std::chrono::steady_clock;

constexpr int kStopRounds = 10;
constexpr int kFloodEvents = 100000;
constexpr std::size_t kFloodPadding = 2048;
constexpr auto kHold = std::chrono::seconds(2);  // How long nobody reads the flood.

// A folder of its own for one fake run: scenario, log and the FIFO it writes to.
struct FakeRun {
  explicit FakeRun(const json& scenarioFor) {
    std::string pattern = std::filesystem::temp_directory_path() / "codex-bench-XXXXXX";
    if (::mkdtemp(pattern.data()) == nullptr) std::abort();
    dir = pattern;
    busy = (dir / "busy").string();
    if (::mkfifo(busy.c_str(), 0600) != 0) std::abort();
    json scenario = scenarioFor;
    std::ofstream(dir / "scenario.json") << substituteBusy(scenario).dump();
  }
  ~FakeRun() { std::filesystem::remove_all(dir); }
  json substituteBusy(json value) const {
    if (value.is_object() || value.is_array())
      for (auto& member : value) member = substituteBusy(member);
    if (value.is_string() && value.get<std::string>() == "{{busy-fifo}}") return busy;
    return value;
  }
  std::vector<std::string> environment() const {
    return {"FAKE_CODEX_SCENARIO=" + (dir / "scenario.json").string()};
  }
  void waitBusy() const {  // Opens once the fake writes.
    std::ifstream fifo(busy);
    std::string line;
    std::getline(fifo, line);
  }
  std::filesystem::path dir;
  std::string busy;
};

json answer(json result) { return {{"respond", {{"result", std::move(result)}}}}; }

// Thread t1, turn u1 whose start runs `turn`; an interrupt is answered and ends the
// turn as interrupted.
json scenario(json turn) {
  json start = json::array({answer({{"turn", {{"id", "u1"}}}})});
  for (json& action : turn) start.push_back(std::move(action));
  json interrupted = {
      {"send",
       {{"method", "turn/completed"},
        {"params", {{"threadId", "t1"}, {"turn", {{"id", "u1"}, {"status", "interrupted"}}}}}}}};
  return {
      {"methods",
       {{"thread/start", json::array({json::array({answer({{"thread", {{"id", "t1"}}}})})})},
        {"turn/start", json::array({start})},
        {"turn/interrupt", json::array({json::array({answer(json::object()), interrupted})})}}}};
}

// Tool calls every `everyMs` ms (0: as fast as they are taken), `count` of them
// (0: until interrupted); the FIFO is written once `notifyAfter` went out.
json toolCalls(int everyMs, int count, int notifyAfter, std::size_t padding) {
  json call = {{"method", "item/started"},
               {"params",
                {{"threadId", "t1"},
                 {"turnId", "u1"},
                 {"item",
                  {{"type", "commandExecution"},
                   {"id", "c{{seq}}"},
                   {"command", "ls " + std::string(padding, 'x')}}}}}};
  json stream = {{"send", call},
                 {"every_ms", everyMs},
                 {"until", "turn/interrupt"},
                 {"notify_after", notifyAfter},
                 {"notify", "{{busy-fifo}}"}};
  if (count > 0) stream["count"] = count;
  return json::array({{{"stream", stream}}});
}

json silentTurn() {
  return json::array(
      {{{"send",
         {{"method", "turn/started"}, {"params", {{"threadId", "t1"}, {"turn", {{"id", "u1"}}}}}}}},
       {{"notify", "{{busy-fifo}}"}}});
}

std::shared_ptr<workercore::Session> open(const FakeRun& run) {
  workercore::Turn turn;
  turn.Tool = "codex";
  turn.Directory = run.dir.string();
  turn.Prompt = "hello";
  nativeagent::CodexSetup setup;
  setup.CodexCommand = {FAKE_CODEX, "app-server"};
  setup.Environment = run.environment();
  auto opened = nativeagent::openCodex(base::Context::Background(), turn, setup);
  if (!opened) {
    std::fprintf(stderr, "open: %s\n", opened.error().message().c_str());
    std::exit(1);
  }
  return *opened;
}

// Reads results up to the turn's last; its status.
std::string drain(workercore::Session& session) {
  auto [ctx, cancel] =
      base::Scoped(base::WithTimeout(base::Context::Background(), std::chrono::seconds(60)));
  for (;;) {
    auto result = session.Results()->Recv(ctx);
    if (!result || !*result) return "(no result)";
    if (!(*result)->Event) return (*result)->Status;
  }
}

// Milliseconds from the stop's call until "stopped" arrived.
double stopConfirmed(const json& turn) {
  FakeRun run(scenario(turn));
  std::shared_ptr<workercore::Session> session = open(run);
  run.waitBusy();
  auto start = Clock::now();
  auto [ctx, cancel] =
      base::Scoped(base::WithTimeout(base::Context::Background(), std::chrono::seconds(60)));
  base::Error err = session->Stop(ctx);
  std::string status = drain(*session);
  double ms = std::chrono::duration<double, std::milli>(Clock::now() - start).count();
  if (err || status != "stopped")
    std::fprintf(stderr, "stop: %s, last result %s\n", err ? err.message().c_str() : "ok",
                 status.c_str());
  (void)session->Close();
  return ms;
}

double median(std::vector<double> values) {
  std::sort(values.begin(), values.end());
  return values[values.size() / 2];
}

// The process's resident peak and current size, in KiB.
long statusKiB(const std::string& field) {
  std::ifstream status("/proc/self/status");
  std::string line;
  while (std::getline(status, line))
    if (line.rfind(field + ":", 0) == 0)
      return std::strtol(line.c_str() + field.size() + 1, nullptr, 10);
  return -1;
}

// The peak resident size a session adds over the size before it, in MiB: its agent
// sends `turn`, nobody reads for kHold, then its `events` are read and the turn stopped.
double peakAddedMiB(const json& turn, int events) {
  std::ofstream("/proc/self/clear_refs") << "5";  // Resets VmHWM to the current size.
  long before = statusKiB("VmRSS");
  {
    FakeRun run(scenario(turn));
    std::shared_ptr<workercore::Session> session = open(run);
    run.waitBusy();
    std::this_thread::sleep_for(kHold);
    auto [ctx, cancel] =
        base::Scoped(base::WithTimeout(base::Context::Background(), std::chrono::seconds(120)));
    for (int i = 0; i < events; ++i)
      if (!session->Results()->Recv(ctx)) break;
    (void)session->Stop(ctx);
    (void)drain(*session);
    (void)session->Close();
  }
  return static_cast<double>(statusKiB("VmHWM") - before) / 1024.0;
}

// Milliseconds a Close takes once the agent has sent `turn` for kHold unread, as a
// shutdown's close does.
double closeTakes(const json& turn) {
  FakeRun run(scenario(turn));
  std::shared_ptr<workercore::Session> session = open(run);
  run.waitBusy();
  std::this_thread::sleep_for(kHold);
  auto start = Clock::now();
  (void)session->Close();
  return std::chrono::duration<double, std::milli>(Clock::now() - start).count();
}

}  // namespace

int main() {
  std::vector<double> busy, silent;
  for (int i = 0; i < kStopRounds; ++i) {
    silent.push_back(stopConfirmed(silentTurn()));
    busy.push_back(stopConfirmed(toolCalls(50, 0, 8, 0)));
  }
  double floor = median(silent);
  double measured = median(busy);
  std::printf("stop confirmed, silent agent (floor): %.1f ms (median of %d)\n", floor, kStopRounds);
  std::printf("stop confirmed, agent at 20 events/s: %.1f ms (median of %d), %.2fx the floor\n",
              measured, kStopRounds, measured / floor);

  double quiet = peakAddedMiB(silentTurn(), 0);
  // The FIFO is written by the first call: the flood is under way while nobody reads.
  double flood = peakAddedMiB(toolCalls(0, kFloodEvents, 1, kFloodPadding), kFloodEvents);
  std::printf("peak memory added, silent agent (baseline): %.1f MiB\n", quiet);
  std::printf(
      "peak memory added, %d tool events of %zu bytes: %.1f MiB (%.1f MiB over the "
      "baseline)\n",
      kFloodEvents, kFloodPadding, flood, flood - quiet);

  double quietClose = closeTakes(silentTurn());
  double floodClose = closeTakes(toolCalls(0, 0, 1, kFloodPadding));
  std::printf("close, silent agent (baseline): %.1f ms\n", quietClose);
  std::printf("close, agent flooding 2 KB tool events: %.1f ms, %.2fx the baseline\n", floodClose,
              floodClose / quietClose);
  return 0;
}
