// Session events through AppendSessionEvent into the fake backend on loopback, for
// one session and for sixteen, each session appending from its own thread as session
// loops do: events per second and journal saves per event, beside the bare rate of
// write + fsync + rename + folder fsync of the same journal size in the same folder,
// measured in the same run, and sixteen sessions' events per second as a ratio of one
// session's. The write-ahead floor is one save per appended event, which carries an undelayed
// event's seal too, and sessions appending at once share saves and send at once. A staged turn
// answer is saved before its staging returns (sessions staging at once share the save); its
// promotion by the next event rides on that event's save. Writes into $QUORBEL_BENCH_DIR, else a
// temporary folder in the working directory.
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
// The fake backend, a client journaling into a fresh folder, and an event cursor for
// each of `sessions` sessions.
struct benchClient {
  explicit benchClient(int sessions) : dir(benchDir()) {
    // A thread for each session's connection and the few of the poll and the reports,
    // as the backend serves connections at once.
    auto started = fakebackend::FakeBackendServer::Start({.Threads = 32});
    if (!started) std::abort();
    server = std::move(*started);
    workerhttp::ClientConfig config;
    config.BaseURL = server->URL();
    config.Token = "account-token";
    config.JournalPath = (dir / "journal.json").string();
    auto made = workerhttp::Client::New(config);
    if (!made) std::abort();
    client = std::move(*made);
    std::vector<workercore::Command> cursors;
    for (int i = 0; i < sessions; ++i) {
      workercore::Command command;
      command.SessionID = sessionName(i);
      command.EventCursorVersion = "session-event-cursor/v1";
      cursors.push_back(command);
    }
    if (client->adoptEventCursors(cursors)) std::abort();
  }
  ~benchClient() {
    client.reset();
    server->Stop();
    std::filesystem::remove_all(dir);
  }
  static std::string sessionName(int i) { return "session-" + std::to_string(i); }

  std::filesystem::path dir;
  std::unique_ptr<fakebackend::FakeBackendServer> server;
  std::unique_ptr<workerhttp::Client> client;
};

// Runs `loop(session index)` on a thread per session, as session loops do; returns
// how long they took.
template <typename Loop>
Clock::duration onSessionThreads(int sessions, const Loop& loop) {
  Clock::time_point start = Clock::now();
  {
    std::vector<std::jthread> loops;
    for (int i = 0; i < sessions; ++i) loops.emplace_back([&loop, i] { loop(i); });
  }
  return Clock::now() - start;
}

// The bare rate of kEvents replacements of a journal-sized file in the bench folder.
Clock::duration bareReplaces(const std::filesystem::path& dir) {
  const std::string journalBytes(2048, 'j');
  Clock::time_point start = Clock::now();
  for (int n = 0; n < kEvents; ++n) benchbare::Replace(dir, journalBytes);
  return Clock::now() - start;
}

void reportCounters(benchmark::State& st, double saves, Clock::duration appends,
                    Clock::duration bare) {
  const double events = static_cast<double>(kEvents) * static_cast<double>(st.iterations());
  const double appendSeconds = std::chrono::duration<double>(appends).count();
  const double bareSeconds = std::chrono::duration<double>(bare).count();
  st.counters["events_per_s"] = events / appendSeconds;
  st.counters["bare_fsyncs_per_s"] = events / bareSeconds;
  st.counters["saves_per_event"] = saves / events;
  st.counters["append_over_bare"] = appendSeconds / bareSeconds;
}

// range(0): sessions, one thread each; range(1): 1 when every event is held (nobody
// views them). One iteration appends kEvents in all, then replaces the bare file
// kEvents times.
void BM_AppendSessionEvent(benchmark::State& st) {
  const int sessions = static_cast<int>(st.range(0));
  const bool held = st.range(1) == 1;
  benchClient bench(sessions);
  workerhttp::Client& client = *bench.client;
  if (held && client.adoptLogInterest(workerhttp::sessionLogInterest{{}, 15000})) std::abort();
  const auto delay =
      held ? std::chrono::nanoseconds(std::chrono::hours(1)) : std::chrono::nanoseconds::zero();
  const base::Context ctx = base::Context::Background();
  const std::uint64_t savesBefore = client.JournalSavesWritten();
  Clock::duration appends{}, bare{};
  for (auto _ : st) {
    appends += onSessionThreads(sessions, [&](int i) {
      for (int n = 0; n < kEvents / sessions; ++n)
        if (client.AppendSessionEvent(ctx, benchClient::sessionName(i), toolCall(delay)))
          std::abort();
    });
    bare += bareReplaces(bench.dir);
  }
  if (held && client.flushSessionEvents(ctx, "*")) std::abort();
  reportCounters(st, static_cast<double>(client.JournalSavesWritten() - savesBefore), appends,
                 bare);
}

// A turn's answer staged as it arrives, then promoted by the event that follows it
// and that event appended, as a session loop does when its agent goes on after an
// answer: two events. range(0): sessions, one thread each.
void BM_StagedAnswerThenEvent(benchmark::State& st) {
  const int sessions = static_cast<int>(st.range(0));
  benchClient bench(sessions);
  workerhttp::Client& client = *bench.client;
  const base::Context ctx = base::Context::Background();
  const std::uint64_t savesBefore = client.JournalSavesWritten();
  workercore::SessionEvent answer = toolCall(std::chrono::nanoseconds::zero());
  answer.Type = "assistant_message";
  answer.ToolName.clear();
  answer.Payload = nullptr;
  Clock::duration appends{}, bare{};
  int turn = 0;
  for (auto _ : st) {
    appends += onSessionThreads(sessions, [&](int i) {
      const std::string session = benchClient::sessionName(i);
      for (int n = 0; n < kEvents / sessions / 2; ++n) {
        const std::string command =
            session + "-command-" + std::to_string(turn) + "-" + std::to_string(n);
        if (client.StageTerminalEvent(ctx, session, command, answer) ||
            client.PromoteTerminalEvents(ctx, command) ||
            client.AppendSessionEvent(ctx, session, toolCall(std::chrono::nanoseconds::zero())))
          std::abort();
      }
    });
    ++turn;
    bare += bareReplaces(bench.dir);
  }
  reportCounters(st, static_cast<double>(client.JournalSavesWritten() - savesBefore), appends,
                 bare);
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

BENCHMARK(BM_StagedAnswerThenEvent)
    ->ArgNames({"sessions"})
    ->Args({1})
    ->Args({16})
    ->Iterations(1)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();

}  // namespace

int main(int argc, char** argv) {
  auto name = [](int sessions, int held) {
    return "BM_AppendSessionEvent/sessions:" + std::to_string(sessions) +
           "/held:" + std::to_string(held) + "/iterations:1/real_time";
  };
  auto staged = [](int sessions) {
    return "BM_StagedAnswerThenEvent/sessions:" + std::to_string(sessions) +
           "/iterations:1/real_time";
  };
  return benchratio::RunAndCompare(argc, argv,
                                   {{name(16, 0), name(1, 0), "events_per_s"},
                                    {name(16, 1), name(1, 1), "events_per_s"},
                                    {staged(16), staged(1), "events_per_s"}});
}
