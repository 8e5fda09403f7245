// The journal file's bytes both ways: "schema_version", then the persisted journal's
// members in their fixed order, each left out when empty. A journal saved again and
// again is encoded into one reused buffer: for a journal of megabytes, growing a
// fresh buffer (copies and page faults) would cost more than the disk.
#include "workerhttp/journal/journal_state.h"

#include <utility>

#include "base/json/reader.h"
#include "base/json/record.h"

namespace workerhttp {
namespace {

namespace json = base::json;

// Keyed objects are std::maps, which iterate in ascending byte order: the order the
// file wants.
constexpr auto kJournalStateJSON =
    json::Object<JournalState>()
        .OmitEmpty("receipts", &JournalState::receipts)
        .OmitEmpty("sequences", &JournalState::sequences)
        .OmitEmpty("executions", &JournalState::journalExecutions)
        .OmitEmpty("boundaries", &JournalState::boundaries)
        .OmitEmpty("reports", &JournalState::pendingReports)
        .OmitEmpty("report_sequence", &JournalState::reportSequence)
        .OmitEmpty("event_cursors", &JournalState::eventCursors)
        .OmitEmpty("session_events", &JournalState::pendingSessionEvents)
        .OmitEmpty("event_sequence", &JournalState::eventSequence)
        .OmitEmpty("boundary_terminals", &JournalState::pendingBoundaryTerminals)
        .OmitEmpty("terminal_events", &JournalState::pendingTerminalEvents)
        .OmitEmpty("terminal_commits", &JournalState::pendingTerminalCommits);

constexpr std::string_view kSchemaVersionKey = "schema_version";

}  // namespace

void EncodeJournalInto(const JournalState& state, std::string& out) {
  json::Writer writer(std::move(out));
  writer.BeginObject();
  writer.Key(kSchemaVersionKey).Int(kJournalSchema);
  kJournalStateJSON.WriteMembers(writer, state);
  writer.EndObject();
  out = writer.Take();
}

std::string EncodeJournal(const JournalState& state) {
  std::string out;
  EncodeJournalInto(state, out);
  return out;
}

base::Result<persistedJournal> ReadJournalFile(std::string_view bytes) {
  nlohmann::json value = TRY(json::Parse(bytes));
  json::ObjectReader reader = TRY(json::ObjectReader::From(value));
  persistedJournal file;
  file.SchemaVersion = TRY(reader.Int(kSchemaVersionKey)).value_or(0);
  if (base::Error err = kJournalStateJSON.Read(value, file.State))
    return base::Fail(base::Wrap(err, "json"));
  return file;
}

}  // namespace workerhttp
