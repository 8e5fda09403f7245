// Peak memory of loading and saving a large journal (100 MiB and 400 MiB of queued
// session events by default), each in a process of its own so that its peak resident
// size is its own, printed beside the journal's size and the bound it must stay under:
// twice the journal's size plus 50 MiB. Also the seconds each step took.
// Usage: journal_memory_bench [MiB ...]. Writes into $QUORBEL_BENCH_DIR, else a
// temporary folder in the working directory.
#include <fcntl.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/json/writer.h"
#include "base/system/fd.h"
#include "workerhttp/journal/journal.h"

namespace {

using Clock = std::chrono::steady_clock;
constexpr double kMiB = 1024.0 * 1024.0;
constexpr int kSessions = 16;

std::filesystem::path benchDir() {
  const char* configured = std::getenv("QUORBEL_BENCH_DIR");
  std::string pattern = std::string(configured ? configured : ".") + "/journal-memory-XXXXXX";
  if (::mkdtemp(pattern.data()) == nullptr) std::abort();
  return pattern;
}

// The n-th queued event: three assistant messages of about 1 KB for each tool call
// with a payload, as a long unattended run leaves them.
workerhttp::journalSessionEvent queuedEvent(std::int64_t n) {
  workerhttp::journalSessionEvent event;
  event.SendAfter = 1;
  event.Sequence = static_cast<std::uint64_t>(n);
  event.SessionID = "session-0000-" + std::to_string(n % kSessions);
  event.BatchID = "worker-" + std::string(32, "0123456789abcdef"[n % 16]);
  event.LogEpoch = 1;
  event.SessionSeq = n / kSessions + 1;
  workercore::SessionEvent body;
  body.EventAt = "2026-12-14T10:35:22.123456789Z";
  body.Actor = "assistant";
  if (n % 4 == 3) {
    body.Type = "tool_call";
    body.ToolName = "shell";
    body.Status = "completed";
    body.Payload = {{"command", "ctest --preset dev -R journal"},
                    {"exit_code", 0},
                    {"output", std::string(600, 'o')}};
  } else {
    body.Type = "assistant_message";
    body.Text = std::string(1000, 'a') + " <done> & " + std::to_string(n);
  }
  event.Event = workerhttp::encodedSessionEvent(body);
  return event;
}

// Writes a journal of about `bytes` to path, an event at a time; returns its size.
std::size_t writeJournal(const std::string& path, std::size_t bytes) {
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (fd < 0) std::abort();
  std::string head = R"({"schema_version":6,"event_cursors":{)";
  for (int s = 0; s < kSessions; ++s)
    head += (s ? "," : "") + std::string(R"("session-0000-)") + std::to_string(s) +
            R"(":{"log_epoch":1,"next_seq":1000000000})";
  head += R"(},"session_events":[)";
  std::size_t written = head.size();
  if (base::WriteAll(fd, head)) std::abort();
  std::string block;
  std::int64_t n = 0;
  while (written < bytes) {
    base::json::Writer writer;
    queuedEvent(++n).WriteJSON(writer);
    if (n > 1) block += ',';
    block += writer.Bytes();
    if (block.size() >= (1 << 20)) {
      written += block.size();
      if (base::WriteAll(fd, block)) std::abort();
      block.clear();
    }
  }
  block += "],\"event_sequence\":" + std::to_string(n) + "}";
  written += block.size();
  if (base::WriteAll(fd, block) || ::close(fd) != 0) std::abort();
  return written;
}

struct childRun {
  double peakMiB = 0;
  double seconds = 0;
};

// Runs step in a child process and returns the child's peak resident size.
template <class Step>
childRun inChild(Step step) {
  Clock::time_point start = Clock::now();
  pid_t pid = ::fork();
  if (pid < 0) std::abort();
  if (pid == 0) ::_exit(step() ? 0 : 1);
  int status = 0;
  struct rusage usage {};
  if (::wait4(pid, &status, 0, &usage) != pid || !WIFEXITED(status) || WEXITSTATUS(status) != 0)
    std::abort();
  return {static_cast<double>(usage.ru_maxrss) * 1024.0 / kMiB,
          std::chrono::duration<double>(Clock::now() - start).count()};
}

void measure(const std::filesystem::path& dir, std::size_t mib) {
  const std::string path = (dir / "journal.json").string();
  const double size = static_cast<double>(writeJournal(path, mib << 20)) / kMiB;
  auto load = [&] {
    auto journal = workerhttp::Journal::Open(path);
    return journal.has_value();
  };
  auto loadAndSave = [&] {
    auto journal = workerhttp::Journal::Open(path);
    return journal && !(*journal)->Save();
  };
  childRun loaded = inChild(load);
  childRun saved = inChild(loadAndSave);
  const double bound = 2 * size + 50;
  std::printf(
      "journal_mib=%.1f load_peak_mib=%.1f load_save_peak_mib=%.1f bound_mib=%.1f "
      "peak_over_bound=%.2f load_s=%.2f load_save_s=%.2f\n",
      size, loaded.peakMiB, saved.peakMiB, bound, std::max(loaded.peakMiB, saved.peakMiB) / bound,
      loaded.seconds, saved.seconds);
  std::fflush(stdout);
  std::filesystem::remove(path);
}

}  // namespace

int main(int argc, char** argv) {
  std::vector<std::size_t> sizes;
  for (int i = 1; i < argc; ++i) sizes.push_back(std::strtoul(argv[i], nullptr, 10));
  if (sizes.empty()) sizes = {100, 400};
  std::filesystem::path dir = benchDir();
  for (std::size_t mib : sizes) measure(dir, mib);
  std::filesystem::remove_all(dir);
  return 0;
}
