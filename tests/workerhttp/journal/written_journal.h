// The worker's journal as its saves wrote it: the file with its tail's change lines
// applied, before a load's checks (which would move staged events whose commit is gone
// into the queue, and make open events due). For tests that look at what a save put on
// disk; a test that links it links the journal's library.
#pragma once

#include <filesystem>
#include <string>
#include <vector>

#include "base/result.h"
#include "support/files.h"
#include "workerhttp/journal/journal_changes.h"
#include "workerhttp/journal/journal_state.h"
#include "workerhttp/journal/journal_tail.h"

namespace testsupport {

// nullopt when there is no journal file at path.
inline base::Result<std::optional<workerhttp::JournalState>> WrittenJournal(
    const std::filesystem::path& path) {
  std::optional<std::string> bytes = ReadFileText(path);
  if (!bytes) return std::optional<workerhttp::JournalState>();
  workerhttp::persistedJournal file = TRY(workerhttp::ReadJournalFile(*bytes));
  std::vector<std::string> changes = TRY(workerhttp::readJournalTail(path.string(), *bytes));
  TRY(workerhttp::ApplyJournalChanges(file.State, changes));
  return std::optional<workerhttp::JournalState>(std::move(file.State));
}

}  // namespace testsupport
