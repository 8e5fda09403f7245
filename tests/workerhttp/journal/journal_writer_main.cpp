// A child process for the journal's lock and crash tests.
//   journal_writer hold <journal>   opens the journal, prints "ready", holds it until
//                                   standard input ends; a refused open prints the
//                                   failure's text and exits 1.
//   journal_writer loop <journal>   opens the journal and saves in a loop for ever,
//                                   printing "ready" after the first save; each save
//                                   holds a consistent generation (see the kill test).
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <string>

#include "workerhttp/journal/journal.h"
#include "workerhttp/journal/journal_sample.h"

namespace {

void say(const std::string& line) {
  std::string text = line + "\n";
  (void)!::write(STDOUT_FILENO, text.data(), text.size());
}

// Generation g holds reports g-9..g (at least 1), a receipt per report and a prompt
// whose length changes with g, so saves differ in size and content.
void fillGeneration(workerhttp::JournalState& state, std::uint64_t generation) {
  state = workerhttp::testing_support::SampleJournalState();
  state.pendingReports.Clear();
  state.receipts.clear();
  for (std::uint64_t sequence = generation > 9 ? generation - 9 : 1; sequence <= generation;
       ++sequence) {
    workerhttp::journalReport report{.Sequence = sequence,
                                     .Report = workerhttp::testing_support::SampleReport("c")};
    report.Report.FinalResponse = std::string(1000 + (generation % 7) * 4000, 'x');
    state.pendingReports.Append(report);
    state.receipts["c" + std::to_string(sequence)] =
        workerhttp::receipt{.Sequence = static_cast<std::int64_t>(sequence), .ObservedAt = "t"};
  }
  state.reportSequence = generation;
}

int hold(const std::string& path) {
  auto journal = workerhttp::Journal::Open(path);
  if (!journal) {
    say(journal.error().message());
    return 1;
  }
  say("ready");
  char byte;
  while (::read(STDIN_FILENO, &byte, 1) > 0) {
  }
  return 0;
}

int loop(const std::string& path) {
  auto journal = workerhttp::Journal::Open(path);
  if (!journal) {
    say(journal.error().message());
    return 1;
  }
  std::uint64_t generation = (*journal)->State().reportSequence;
  for (bool first = true;; first = false) {
    ++generation;
    {
      std::lock_guard<std::mutex> lock((*journal)->Mu());
      fillGeneration((*journal)->State(), generation);
    }
    if (base::Error err = (*journal)->Save()) {
      say(err.message());
      return 1;
    }
    if (first) say("ready");
  }
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 3) {
    std::fprintf(stderr, "usage: journal_writer hold|loop <journal>\n");
    return 2;
  }
  if (std::strcmp(argv[1], "hold") == 0) return hold(argv[2]);
  if (std::strcmp(argv[1], "loop") == 0) return loop(argv[2]);
  std::fprintf(stderr, "unknown mode %s\n", argv[1]);
  return 2;
}
