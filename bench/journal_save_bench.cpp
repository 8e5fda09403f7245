// A journal save against journal size (1 KB to 10 MB), as a ratio to one bare
// write + fsync + rename + folder fsync of the same bytes in the same folder, measured in
// the same run with the two taking turns at going first; and the share of a save spent
// encoding, which must stay small beside the disk. Each size runs for at least 2 s,
// five times over; the figures to read are the medians of the five.
// Writes into $QUORBEL_BENCH_DIR, else a temporary folder in the working directory.
#include <benchmark/benchmark.h>

#include "bare_replace.h"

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
  state.pendingReports.push_back(report);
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
  state.pendingSessionEvents.push_back(event);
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

void BM_JournalSave(benchmark::State& st) {
  std::filesystem::path dir = benchDir();
  auto opened = workerhttp::Journal::Open((dir / "journal.json").string());
  if (!opened) std::abort();
  std::unique_ptr<workerhttp::Journal> journal = std::move(*opened);
  workerhttp::JournalState state = stateOfSize(static_cast<std::size_t>(st.range(0)));
  const std::string bytes = workerhttp::EncodeJournal(state);
  {
    std::lock_guard<std::mutex> lock(journal->Mu());
    journal->State() = state;
  }
  // The journal keeps its first encoding piece between saves; so does this measurement.
  std::vector<std::string> encoded;
  Clock::duration bare{}, save{}, encode{};
  auto timed = [](Clock::duration& total, auto&& work) {
    Clock::time_point start = Clock::now();
    work();
    total += Clock::now() - start;
  };
  auto bareStep = [&] { benchbare::Replace(dir, bytes); };
  auto saveStep = [&] {
    if (base::Error err = journal->Save()) std::abort();
  };
  // One untimed round first: the first save and encode of a large journal grow their
  // buffers and fault their pages in, which no later save pays.
  auto encodeStep = [&] {
    workerhttp::EncodeJournalPieces(state, encoded);
    benchmark::DoNotOptimize(encoded.data());
    encoded.resize(1);  // As a save keeps only its first piece.
  };
  saveStep();
  bareStep();
  encodeStep();
  bool saveFirst = false;
  for (auto _ : st) {
    // Whichever goes second may find the disk still busy with the first one's flush.
    saveFirst = !saveFirst;
    if (saveFirst) {
      timed(save, saveStep);
      timed(bare, bareStep);
    } else {
      timed(bare, bareStep);
      timed(save, saveStep);
    }
    timed(encode, encodeStep);
  }
  double n = static_cast<double>(st.iterations());
  st.counters["journal_bytes"] = static_cast<double>(bytes.size());
  st.counters["bare_ms"] = seconds(bare) / n * 1e3;
  st.counters["save_ms"] = seconds(save) / n * 1e3;
  st.counters["save_over_bare"] = seconds(save) / seconds(bare);
  st.counters["encode_share_of_save"] = seconds(encode) / seconds(save);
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
