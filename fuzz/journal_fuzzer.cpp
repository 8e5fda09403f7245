// A journal file's bytes through the loader. Whatever loads must also save to bytes that
// load back to the same state: otherwise the next restart would lose the journal.
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "workerhttp/journal/journal_decode.h"
#include "workerhttp/journal/journal_state.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view bytes(reinterpret_cast<const char*>(data), size);
  base::Result<workerhttp::JournalState> loaded = workerhttp::DecodeJournal(bytes);
  if (!loaded) return 0;
  std::string saved = workerhttp::EncodeJournal(*loaded);
  base::Result<workerhttp::JournalState> reloaded = workerhttp::DecodeJournal(saved);
  if (!reloaded || !(*reloaded == *loaded)) std::abort();
  return 0;
}
