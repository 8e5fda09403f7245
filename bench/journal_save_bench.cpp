// A journal save of one change against journal size (1 KB to 10 MB): the backlog flows,
// each save adding one report and one event and dropping the oldest pair, as a busy
// session's saves do. Beside it, in the same run and taking turns at going first: a bare
// append + fsync of the bytes the save added to the journal's tail (the least such a save
// can cost), and a bare write + fsync + rename + folder fsync of the whole journal (what
// a save cost when it rewrote the file). The save should stay near the first and far
// below the second whatever the journal's size. Each size runs for at least 2 s, five
// times over; the figures to read are the medians of the five.
// Writes into $QUORBEL_BENCH_DIR, else a temporary folder in the working directory.
#include <benchmark/benchmark.h>

#include "bare_writes.h"

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <string>

#include "workerhttp/journal/journal.h"

namespace {

using Clock = std::chrono::steady_clock;

// One queued report and one sealed event, `text` bytes of reply in the report.
void addWork(workerhttp::JournalState& state, std::size_t text) {
  std::uint64_t sequence = ++state.reportSequence;
  state.eventSequence = sequence;
  workerhttp::journalReport report;
  report.Sequence = sequence;
  report.Report.SessionID = "session-" + std::to_string(sequence % 7);
  report.Report.CommandID = "command-" + std::to_string(sequence);
  report.Report.Status = "completed";
  report.Report.FinalResponse = std::string(text, 'r');
  state.pendingReports.Append(report);
  workerhttp::journalSessionEvent event;
  event.Sequence = sequence;
  event.SessionID = report.Report.SessionID;
  event.BatchID = "worker-0123456789abcdef0123456789abcdef";
  event.SessionSeq = static_cast<std::int64_t>(sequence);
  workercore::SessionEvent body;
  body.Actor = "assistant";
  body.Type = "tool_call";
  body.Text = "ran the tests <ok> & moved on";
  body.Payload = {{"command", "ctest"}, {"exit_code", 0}, {"output", std::string(200, 'o')}};
  event.Event = workerhttp::encodedSessionEvent(body);
  state.pendingSessionEvents.Append(event);
}

// A journal whose file is about `bytes` long: small entries for small journals, about
// 2 KB each for large ones.
workerhttp::JournalState stateOfSize(std::size_t bytes) {
  std::size_t text = bytes < 8192 ? 100 : 1500;
  workerhttp::JournalState state;
  addWork(state, text);
  std::size_t perEntry = workerhttp::EncodeJournal(state).size();
  for (std::size_t size = perEntry; size < bytes; size += perEntry) addWork(state, text);
  return state;
}

std::filesystem::path benchDir() {
  const char* configured = std::getenv("QUORBEL_BENCH_DIR");
  std::string pattern = std::string(configured ? configured : ".") + "/journal-bench-XXXXXX";
  if (::mkdtemp(pattern.data()) == nullptr) std::abort();
  return pattern;
}

double seconds(Clock::duration d) { return std::chrono::duration<double>(d).count(); }

// The oldest report and event leave, as the backend acknowledges them.
void dropOldestWork(workerhttp::JournalState& state) {
  state.pendingReports.Erase(state.pendingReports.front().Sequence);
  state.pendingSessionEvents.Erase(state.pendingSessionEvents.front().Sequence);
}

void BM_JournalSave(benchmark::State& st) {
  std::filesystem::path dir = benchDir();
  const std::string path = (dir / "journal.json").string();
  auto opened = workerhttp::Journal::Open(path);
  if (!opened) std::abort();
  std::unique_ptr<workerhttp::Journal> journal = std::move(*opened);
  const std::size_t size = static_cast<std::size_t>(st.range(0));
  const std::size_t text = size < 8192 ? 100 : 1500;
  workerhttp::JournalState state = stateOfSize(size);
  const std::string bytes = workerhttp::EncodeJournal(state);
  {
    std::lock_guard<std::mutex> lock(journal->Mu());
    journal->State() = state;
  }
  const std::string tail = workerhttp::JournalTailPath(path);
  Clock::duration save{}, append{}, replace{};
  std::uintmax_t appended = 0;
  auto timed = [](Clock::duration& total, auto&& work) {
    Clock::time_point start = Clock::now();
    work();
    total += Clock::now() - start;
  };
  // No tail before the first save.
  auto tailSize = [&] {
    std::error_code missing;
    const std::uintmax_t tailBytes = std::filesystem::file_size(tail, missing);
    return missing ? 0 : tailBytes;
  };
  std::string line;
  auto saveStep = [&] {
    const std::uintmax_t before = tailSize();
    {
      std::lock_guard<std::mutex> lock(journal->Mu());
      addWork(journal->State(), text);
      dropOldestWork(journal->State());
    }
    if (base::Error err = journal->Save()) std::abort();
    const std::uintmax_t after = tailSize();
    // A save that wrote the whole file began a new tail: its line is not known, and the
    // bare append keeps the last one.
    if (after > before) line.assign(after - before, 'x');
    appended += after > before ? after - before : 0;
  };
  benchbare::Appender appender(dir);
  auto appendStep = [&] { appender.Append(line); };
  auto replaceStep = [&] { benchbare::Replace(dir, bytes); };
  // One untimed round first: the first save writes the whole journal and begins its
  // tail, and the bare steps fault their pages in.
  saveStep();
  saveStep();
  appendStep();
  replaceStep();
  int turn = 0;
  for (auto _ : st) {
    // Whichever goes later may find the disk still busy with the one before's flush.
    switch (turn++ % 3) {
      case 0:
        timed(save, saveStep);
        timed(append, appendStep);
        timed(replace, replaceStep);
        break;
      case 1:
        timed(append, appendStep);
        timed(replace, replaceStep);
        timed(save, saveStep);
        break;
      default:
        timed(replace, replaceStep);
        timed(save, saveStep);
        timed(append, appendStep);
    }
  }
  double n = static_cast<double>(st.iterations());
  st.counters["journal_bytes"] = static_cast<double>(bytes.size());
  st.counters["bytes_per_save"] = static_cast<double>(appended) / n;
  st.counters["save_ms"] = seconds(save) / n * 1e3;
  st.counters["bare_append_ms"] = seconds(append) / n * 1e3;
  st.counters["bare_replace_ms"] = seconds(replace) / n * 1e3;
  st.counters["save_over_append"] = seconds(save) / seconds(append);
  st.counters["save_over_replace"] = seconds(save) / seconds(replace);
  journal.reset();
  std::filesystem::remove_all(dir);
}

BENCHMARK(BM_JournalSave)
    ->Arg(1 << 10)
    ->Arg(10 << 10)
    ->Arg(100 << 10)
    ->Arg(1 << 20)
    ->Arg(10 << 20)
    ->MinTime(2)
    ->Repetitions(5)
    ->ReportAggregatesOnly(true)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
