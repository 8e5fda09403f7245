// The journal file's bytes both ways: "schema_version", then the persisted journal's
// members in their fixed order, each left out when empty. A save encodes into pieces
// of a fixed size, the first one reused from save to save: for a journal of megabytes,
// growing a fresh buffer (copies and page faults) would cost more than the disk, and
// for one of hundreds of megabytes a buffer grown by doubling would hold twice its size.
#include "workerhttp/journal/journal_state.h"

#include <algorithm>
#include <iterator>
#include <set>
#include <utility>

#include "base/json/reader.h"
#include "base/json/record.h"

namespace workerhttp {
namespace {

namespace json = base::json;

// A queue is written and read as the array of its records.
template <class T>
struct queueCodec {
  void Write(json::Writer& writer, const journalQueue<T>& queue) const {
    writer.BeginArray();
    for (const T& record : queue) json::Codec<T>().Write(writer, record);
    writer.EndArray();
  }
  base::Error Read(const nlohmann::json& value, journalQueue<T>& out) const {
    std::vector<T> records;
    TRY(json::Codec<std::vector<T>>().Read(value, records));
    out = journalQueue<T>(std::move(records));
    return nullptr;
  }
};

// Keyed objects are std::maps, which iterate in ascending byte order: the order the
// file wants.
constexpr auto kJournalStateJSON =
    json::Object<JournalState>()
        .OmitEmpty("receipts", &JournalState::receipts)
        .OmitEmpty("sequences", &JournalState::sequences)
        .OmitEmpty("executions", &JournalState::journalExecutions)
        .OmitEmpty("boundaries", &JournalState::boundaries)
        .OmitEmpty("reports", &JournalState::pendingReports, queueCodec<journalReport>{})
        .OmitEmpty("report_sequence", &JournalState::reportSequence)
        .OmitEmpty("event_cursors", &JournalState::eventCursors)
        .OmitEmpty("session_events", &JournalState::pendingSessionEvents,
                   queueCodec<journalSessionEvent>{})
        .OmitEmpty("event_sequence", &JournalState::eventSequence)
        .OmitEmpty("boundary_terminals", &JournalState::pendingBoundaryTerminals)
        .OmitEmpty("terminal_events", &JournalState::pendingTerminalEvents)
        .OmitEmpty("terminal_commits", &JournalState::pendingTerminalCommits);

constexpr std::string_view kSchemaVersionKey = "schema_version";

void writeJournal(json::Writer& writer, const JournalState& state) {
  writer.BeginObject();
  writer.Key(kSchemaVersionKey).Int(kJournalSchema);
  kJournalStateJSON.WriteMembers(writer, state);
  writer.EndObject();
}

// Adds what reading one element left in `piece` (a list of one, or a map of one) to
// `state`: appended to a queue, or set under its key in a map, a later one replacing an
// earlier as a parser's object would. Every list and map of JournalState is here.
void addPiece(JournalState& state, JournalState& piece) {
  auto append = [](auto& to, auto& from) { to.AppendAll(std::move(from)); };
  auto set = [](auto& to, auto& from) {
    for (auto& [key, value] : from) to.insert_or_assign(key, std::move(value));
  };
  set(state.receipts, piece.receipts);
  set(state.sequences, piece.sequences);
  set(state.journalExecutions, piece.journalExecutions);
  set(state.boundaries, piece.boundaries);
  append(state.pendingReports, piece.pendingReports);
  set(state.eventCursors, piece.eventCursors);
  append(state.pendingSessionEvents, piece.pendingSessionEvents);
  set(state.pendingBoundaryTerminals, piece.pendingBoundaryTerminals);
  set(state.pendingTerminalEvents, piece.pendingTerminalEvents);
  set(state.pendingTerminalCommits, piece.pendingTerminalCommits);
}

// Reads the list or map member `key` an element at a time, each through the journal's
// own form as the only element of its member, so that a journal of hundreds of
// megabytes never becomes one parsed document: at any time only one element is.
base::Error readContainer(const std::string& key, std::string_view value, JournalState& state) {
  const bool list = value.starts_with('[');
  nlohmann::json one = nlohmann::json::object();
  nlohmann::json& member = one[key] = list ? nlohmann::json::array() : nlohmann::json::object();
  auto readOne = [&]() -> base::Error {
    JournalState piece;
    TRY(kJournalStateJSON.Read(one, piece));
    addPiece(state, piece);
    return nullptr;
  };
  // Empty, the member still meets the form: a list where a map belongs is refused.
  TRY(readOne());
  if (!list) {
    return json::ForEachMember(
        value, [&](const std::string& elementKey, std::string_view text) -> base::Error {
          member.clear();
          member[elementKey] = TRY(json::Parse(text));
          return readOne();
        });
  }
  return json::ForEachElement(value, [&](std::string_view text) -> base::Error {
    member.clear();
    member.push_back(TRY(json::Parse(text)));
    return readOne();
  });
}

}  // namespace

std::string EncodeJournal(const JournalState& state) {
  json::Writer writer;
  writeJournal(writer, state);
  return writer.Take();
}

void WriteJournalMembers(json::Writer& writer, const JournalState& state) {
  kJournalStateJSON.WriteMembers(writer, state);
}

void EncodeJournalPieces(const JournalState& state, std::vector<std::string>& pieces) {
  std::string reused = pieces.empty() ? std::string() : std::move(pieces.front());
  pieces.clear();
  json::Writer writer(std::move(reused));
  writer.SpillEvery(kJournalPieceBytes,
                    [&pieces](std::string piece) { pieces.push_back(std::move(piece)); });
  writeJournal(writer, state);
  pieces.push_back(writer.Take());
}

base::Result<persistedJournal> ReadJournalFile(std::string_view bytes) {
  persistedJournal file;
  // Members that are not lists or maps, read together at the end.
  nlohmann::json scalars = nlohmann::json::object();
  std::set<std::string> seen;
  TRY(json::ForEachMember(bytes,
                          [&](const std::string& key, std::string_view value) -> base::Error {
                            // Our own saves never repeat a member; adding the elements of a second
                            // one to the first would read something that no save wrote.
                            if (!seen.insert(key).second)
                              return base::Errorf("json: member %q is repeated", key);
                            if (value.starts_with('[') || value.starts_with('{'))
                              return readContainer(key, value, file.State);
                            scalars[key] = TRY(json::Parse(value));
                            return nullptr;
                          }));
  json::ObjectReader reader = TRY(json::ObjectReader::From(scalars));
  file.SchemaVersion = TRY(reader.Int(kSchemaVersionKey)).value_or(0);
  if (base::Error err = kJournalStateJSON.Read(scalars, file.State))
    return base::Fail(base::Wrap(err, "json"));
  return file;
}

}  // namespace workerhttp
