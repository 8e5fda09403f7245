// Session events through AppendSessionEvent into the fake backend on loopback, for one
// session and for sixteen, each session appending from its own thread as session loops
// do, run as an experiment: every case and its floor in turn, round after round, then
// each figure's median and spread. The floor is the bare rate of append + fsync in the
// same folder, right after the case, of as many bytes as the case's saves appended to the
// journal's tail on average, as many times as the case saved. The write-ahead floor is one
// save per appended event,
// which carries an undelayed event's seal too, and sessions appending at once share saves
// and send at once. A staged turn answer is saved before its staging returns; its
// promotion by the next event rides on that event's save.
//
// Usage: session_event_bench [ROUNDS]  (5 by default). Writes into $QUORBEL_BENCH_DIR,
// else a temporary folder in the working directory.
#include <stdlib.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "bare_writes.h"
#include "base/concurrency/context.h"
#include "bench_dir.h"
#include "spread.h"
#include "support/fake_backend/fake_backend_server.h"
#include "workercore/command.h"
#include "workercore/session_event.h"
#include "workerhttp/client.h"
#include "workerhttp/execution/session_log_interest.h"
#include "workerhttp/journal/journal_tail.h"

namespace {

using Clock = std::chrono::steady_clock;

constexpr int kEvents = 2048;  // Appended by one case, across all its sessions.
constexpr int kRounds = 5;

enum class Kind {
  Append,      // Every event sent as it is appended.
  AppendHeld,  // Nobody views the sessions: every event is held back.
  // A turn's answer staged, then promoted by the event that follows it, that event
  // appended: two events, as a session loop does when its agent goes on after an answer.
  StagedThenEvent,
};

struct Case {
  const char* name;
  Kind kind;
  int sessions;
};

constexpr Case kCases[] = {
    {"append", Kind::Append, 1},          {"append", Kind::Append, 16},
    {"append held", Kind::AppendHeld, 1}, {"append held", Kind::AppendHeld, 16},
    {"staged", Kind::StagedThenEvent, 1}, {"staged", Kind::StagedThenEvent, 16},
};

std::string caseName(const Case& c) {
  return std::string(c.name) + ", " + std::to_string(c.sessions) + " session" +
         (c.sessions > 1 ? "s" : "");
}

std::string sessionName(int i) { return "session-" + std::to_string(i); }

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

workercore::SessionEvent answer() {
  workercore::SessionEvent event = toolCall(std::chrono::nanoseconds::zero());
  event.Type = "assistant_message";
  event.ToolName.clear();
  event.Payload = nullptr;
  return event;
}

// The fake backend, a client journaling into a fresh folder, and an event cursor for
// each of `sessions` sessions.
struct benchClient {
  explicit benchClient(int sessions) : dir(benchdir::Make("event-bench")) {
    // A thread for each session's connection and a few more, as the backend serves
    // connections at once.
    auto started = fakebackend::FakeBackendServer::Start({.Threads = 32});
    if (!started) std::abort();
    server = std::move(*started);
    workerhttp::ClientConfig config;
    config.BaseURL = server->URL();
    config.Token = "account-token";
    config.JournalPath = journal().string();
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
  std::filesystem::path journal() const { return dir / "journal.json"; }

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

// What one session appends in a case: its share of kEvents.
void appendAll(workerhttp::Client& client, const Case& c, int session) {
  const base::Context ctx = base::Context::Background();
  const std::string name = sessionName(session);
  const auto delay = c.kind == Kind::AppendHeld ? std::chrono::nanoseconds(std::chrono::hours(1))
                                                : std::chrono::nanoseconds::zero();
  if (c.kind != Kind::StagedThenEvent) {
    for (int n = 0; n < kEvents / c.sessions; ++n)
      if (client.AppendSessionEvent(ctx, name, toolCall(delay))) std::abort();
    return;
  }
  for (int n = 0; n < kEvents / c.sessions / 2; ++n) {
    const std::string command = name + "-command-" + std::to_string(n);
    if (client.StageTerminalEvent(ctx, name, command, answer()) ||
        client.PromoteTerminalEvents(ctx, command) ||
        client.AppendSessionEvent(ctx, name, toolCall(delay)))
      std::abort();
  }
}

struct outcome {
  double eventsPerSecond = 0;
  double savesPerEvent = 0;
  double bytesPerSave = 0;  // What a save appended to the journal's tail, on average.
  double floorSavesPerSecond = 0;
};

double perSecond(double count, Clock::duration took) {
  return count / std::chrono::duration<double>(took).count();
}

// The case on a fresh client and backend, then its floor in the same folder.
outcome runCase(const Case& c) {
  benchClient bench(c.sessions);
  workerhttp::Client& client = *bench.client;
  if (c.kind == Kind::AppendHeld &&
      client.adoptLogInterest(workerhttp::sessionLogInterest{{}, 15000}))
    std::abort();
  const std::uint64_t savesBefore = client.JournalSavesWritten();
  const std::filesystem::path tail = workerhttp::JournalTailPath(bench.journal().string());
  const std::uintmax_t tailBefore = std::filesystem::file_size(tail);
  const Clock::duration took =
      onSessionThreads(c.sessions, [&](int i) { appendAll(client, c, i); });
  outcome result;
  const double saves = static_cast<double>(client.JournalSavesWritten() - savesBefore);
  result.eventsPerSecond = perSecond(kEvents, took);
  result.savesPerEvent = saves / kEvents;
  result.bytesPerSave =
      static_cast<double>(std::filesystem::file_size(tail) - tailBefore) / std::max(saves, 1.0);

  const std::string bytes(static_cast<std::size_t>(std::max(result.bytesPerSave, 1.0)), 'j');
  const int appends = std::max(64, static_cast<int>(saves));
  benchbare::Appender appender(bench.dir);
  const Clock::time_point start = Clock::now();
  for (int n = 0; n < appends; ++n) appender.Append(bytes);
  result.floorSavesPerSecond = perSecond(appends, Clock::now() - start);
  return result;
}

void printLoad(const char* when) {
  double load[3] = {};
  if (::getloadavg(load, 3) == 3)
    std::printf("load average %s: %.2f %.2f %.2f\n", when, load[0], load[1], load[2]);
}

}  // namespace

int main(int argc, char** argv) {
  const int rounds = argc > 1 ? std::max(1, std::atoi(argv[1])) : kRounds;
  printLoad("before");
  benchspread::Figures figures;
  constexpr int kCaseCount = std::size(kCases);
  for (int round = 0; round < rounds; ++round) {
    double events[kCaseCount] = {}, perFloorSave[kCaseCount] = {};
    // Each round starts at another case, so no case always runs first or last.
    for (int step = 0; step < kCaseCount; ++step) {
      const int at = (step + round) % kCaseCount;
      const Case& c = kCases[at];
      const outcome result = runCase(c);
      const std::string name = caseName(c);
      events[at] = result.eventsPerSecond;
      perFloorSave[at] = result.eventsPerSecond / result.floorSavesPerSecond;
      figures.Add(name + ": events/s", result.eventsPerSecond);
      figures.Add(name + ": saves/event", result.savesPerEvent);
      figures.Add(name + ": bytes per save", result.bytesPerSave);
      figures.Add(name + ": floor saves/s", result.floorSavesPerSecond);
      figures.Add(name + ": events per floor save", perFloorSave[at]);
    }
    // Cases come in pairs: one session, then sixteen.
    for (int at = 0; at < kCaseCount; at += 2) {
      const std::string name = std::string(kCases[at].name) + ": 16 / 1 sessions";
      figures.Add(name + ", events/s", events[at + 1] / events[at]);
      figures.Add(name + ", events per floor save", perFloorSave[at + 1] / perFloorSave[at]);
    }
  }
  printLoad("after");
  std::printf("%d events per case; median [lowest - highest] of %d interleaved rounds\n", kEvents,
              rounds);
  figures.Print();
  return 0;
}
