// Session events through AppendSessionEvent into the fake backend on loopback, for
// one session and for sixteen, each session appending from its own thread as session
// loops do: events per second and journal saves per event, beside the bare rate of
// write + fsync + rename + folder fsync of the same journal size in the same folder,
// measured in the same run, and sixteen sessions' events per second as a ratio of one
// session's. The
// write-ahead floor is one save per appended event, which carries an undelayed event's
// seal too, and sessions appending at once share saves and send at once.
// Writes into $QUORBEL_BENCH_DIR, else a temporary folder in the working directory.
#include <benchmark/benchmark.h>

#include "bare_replace.h"
#include "bench_ratio.h"

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "base/concurrency/clock.h"
#include "base/concurrency/context.h"
#include "support/fake_backend/fake_backend_server.h"
#include "workercore/command.h"
#include "workercore/session_event.h"
#include "workerhttp/client.h"
#include "workerhttp/execution/session_log_interest.h"

namespace {

using Clock = std::chrono::steady_clock;

std::filesystem::path benchDir() {
  const char* configured = std::getenv("QUORBEL_BENCH_DIR");
  std::string pattern = std::string(configured ? configured : ".") + "/event-bench-XXXXXX";
  if (::mkdtemp(pattern.data()) == nullptr) std::abort();
  return pattern;
}

workercore::SessionEvent toolCall(std::chrono::nanoseconds delay) {
  workercore::SessionEvent event;
  event.Actor = "assistant";
  event.Type = "tool_call";
  event.ToolName = "bash";
  event.Text = "ran the tests <ok> & moved on";
  event.Payload = {{"command", "ctest"}, {"exit_code", 0}};
  event.DeliveryDelay = delay;
  return event;
}

constexpr int kEvents = 2048;

// range(0): sessions, one thread each; range(1): 1 when every event is held (nobody
// views them). One iteration appends kEvents in all, then replaces the bare file
// kEvents times.
void BM_AppendSessionEvent(benchmark::State& st) {
  const int sessions = static_cast<int>(st.range(0));
  const bool held = st.range(1) == 1;
  std::filesystem::path dir = benchDir();
  // A thread for each session's connection and the few of the poll and the reports, as
  // the backend serves connections at once.
  auto server = fakebackend::FakeBackendServer::Start({.Threads = 32});
  if (!server) std::abort();
  workerhttp::ClientConfig config;
  config.BaseURL = (*server)->URL();
  config.Token = "account-token";
  config.JournalPath = (dir / "journal.json").string();
  auto made = workerhttp::Client::New(config);
  if (!made) std::abort();
  std::unique_ptr<workerhttp::Client> client = std::move(*made);
  std::vector<workercore::Command> cursors;
  for (int i = 0; i < sessions; ++i) {
    workercore::Command command;
    command.SessionID = "session-" + std::to_string(i);
    command.EventCursorVersion = "session-event-cursor/v1";
    cursors.push_back(command);
  }
  if (client->adoptEventCursors(cursors)) std::abort();
  if (held && client->adoptLogInterest(workerhttp::sessionLogInterest{{}, 15000})) std::abort();
  const auto delay =
      held ? std::chrono::nanoseconds(std::chrono::hours(1)) : std::chrono::nanoseconds::zero();
  const base::Context ctx = base::Context::Background();
  const std::string journalBytes(2048, 'j');
  const std::uint64_t savesBefore = client->JournalSavesWritten();
  Clock::duration appends{}, bare{};
  for (auto _ : st) {
    Clock::time_point start = Clock::now();
    {
      std::vector<std::jthread> loops;
      for (int i = 0; i < sessions; ++i) {
        loops.emplace_back([&, i] {
          const std::string session = "session-" + std::to_string(i);
          for (int n = 0; n < kEvents / sessions; ++n)
            if (client->AppendSessionEvent(ctx, session, toolCall(delay))) std::abort();
        });
      }
    }
    Clock::time_point appended = Clock::now();
    for (int n = 0; n < kEvents; ++n) benchbare::Replace(dir, journalBytes);
    bare += Clock::now() - appended;
    appends += appended - start;
  }
  const double events = static_cast<double>(kEvents) * static_cast<double>(st.iterations());
  if (held && client->flushSessionEvents(ctx, "*")) std::abort();
  const double saves = static_cast<double>(client->JournalSavesWritten() - savesBefore);
  const double appendSeconds = std::chrono::duration<double>(appends).count();
  const double bareSeconds = std::chrono::duration<double>(bare).count();
  st.counters["events_per_s"] = events / appendSeconds;
  st.counters["bare_fsyncs_per_s"] = events / bareSeconds;
  st.counters["saves_per_event"] = saves / events;
  st.counters["append_over_bare"] = appendSeconds / bareSeconds;
  client.reset();
  (*server)->Stop();
  std::filesystem::remove_all(dir);
}

BENCHMARK(BM_AppendSessionEvent)
    ->ArgNames({"sessions", "held"})
    ->Args({1, 0})
    ->Args({16, 0})
    ->Args({1, 1})
    ->Args({16, 1})
    ->Iterations(1)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();

}  // namespace

int main(int argc, char** argv) {
  auto name = [](int sessions, int held) {
    return "BM_AppendSessionEvent/sessions:" + std::to_string(sessions) +
           "/held:" + std::to_string(held) + "/iterations:1/real_time";
  };
  return benchratio::RunAndCompare(
      argc, argv,
      {{name(16, 0), name(1, 0), "events_per_s"}, {name(16, 1), name(1, 1), "events_per_s"}});
}
