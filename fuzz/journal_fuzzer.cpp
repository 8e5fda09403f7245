// A journal file's bytes, and the lines of its tail after the first newline (the file
// itself holds none), through the loader. Whatever loads must also save to bytes that
// load back to the same state, whole or as a tail line told from the file's own state:
// otherwise the next restart would lose the journal.
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include "workerhttp/journal/journal_changes.h"
#include "workerhttp/journal/journal_decode.h"
#include "workerhttp/journal/journal_state.h"

namespace {

// The file's bytes and its tail's lines.
std::pair<std::string_view, std::vector<std::string>> split(std::string_view input) {
  const std::size_t end = input.find('\n');
  std::vector<std::string> lines;
  if (end == std::string_view::npos) return {input, lines};
  for (std::size_t at = end + 1; at < input.size();) {
    const std::size_t next = std::min(input.find('\n', at), input.size());
    lines.emplace_back(input.substr(at, next - at));
    at = next + 1;
  }
  return {input.substr(0, end), lines};
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const auto [file, lines] = split(std::string_view(reinterpret_cast<const char*>(data), size));
  base::Result<workerhttp::JournalState> loaded = workerhttp::DecodeJournal(file, lines);
  if (!loaded) return 0;
  const std::string saved = workerhttp::EncodeJournal(*loaded);
  base::Result<workerhttp::JournalState> reloaded = workerhttp::DecodeJournal(saved);
  if (!reloaded || !(*reloaded == *loaded)) std::abort();
  base::Result<workerhttp::JournalState> fileAlone = workerhttp::DecodeJournal(file);
  if (!fileAlone) return 0;
  workerhttp::JournalState told = *fileAlone;
  base::Result<std::optional<std::string>> line = workerhttp::EncodeJournalChange(told, *loaded);
  if (!line) return 0;  // Queues out of order are written whole instead.
  std::vector<std::string> tail;
  if (*line) tail.push_back(**line);
  base::Result<workerhttp::JournalState> replayed =
      workerhttp::DecodeJournal(workerhttp::EncodeJournal(*fileAlone), tail);
  if (!replayed || !(*replayed == *loaded)) std::abort();
  return 0;
}
