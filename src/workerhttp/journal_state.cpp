// Encoding the journal file: the persisted journal's members in their fixed order.
// The document is assembled in the caller's buffer from one small encoding per
// record, so a journal saved again and again reuses one allocation: for a journal of
// megabytes, growing a fresh buffer (copies and page faults) would cost more than
// the disk.
#include "workerhttp/journal_state.h"

#include "base/json/writer.h"

namespace workerhttp {
namespace {

// Appends members and elements to `out`, placing the commas.
class documentBuilder {
 public:
  explicit documentBuilder(std::string& out) : out_(out) {}

  void Begin(char bracket) {
    separate();
    out_ += bracket;
    first_ = true;
  }
  void End(char bracket) {
    out_ += bracket;
    first_ = false;
  }
  // The member's name; the value appended next is its value.
  void Key(std::string_view key) {
    separate();
    scratch_.String(key);
    out_ += scratch_.Take();
    out_ += ':';
    first_ = true;  // The value follows without a comma.
  }
  void Number(std::string_view digits) {
    separate();
    out_ += digits;
  }
  // Any journal record with WriteJSON; a template so each record type needs no
  // wrapper of its own.
  template <class Record>
  void Append(const Record& record) {
    separate();
    record.WriteJSON(scratch_);
    out_ += scratch_.Take();
  }

 private:
  void separate() {
    if (!first_) out_ += ',';
    first_ = false;
  }

  std::string& out_;
  base::json::Writer scratch_;
  bool first_ = true;
};

// A keyed object of records, left out when empty. std::map iterates in ascending
// byte order, which is the order the file wants.
template <class Record>
void appendRecordMap(documentBuilder& doc, std::string_view key,
                     const std::map<std::string, Record>& records) {
  if (records.empty()) return;
  doc.Key(key);
  doc.Begin('{');
  for (const auto& [name, record] : records) {
    doc.Key(name);
    doc.Append(record);
  }
  doc.End('}');
}

// A list of records (always written when called).
template <class Record>
void appendRecordList(documentBuilder& doc, const std::vector<Record>& records) {
  doc.Begin('[');
  for (const Record& record : records) doc.Append(record);
  doc.End(']');
}

void appendSequences(documentBuilder& doc, const std::map<std::string, std::int64_t>& sequences) {
  if (sequences.empty()) return;
  doc.Key("sequences");
  doc.Begin('{');
  for (const auto& [session, sequence] : sequences) {
    doc.Key(session);
    doc.Number(std::to_string(sequence));
  }
  doc.End('}');
}

void appendTerminalEvents(documentBuilder& doc,
                          const std::map<std::string, std::vector<journalSessionEvent>>& events) {
  if (events.empty()) return;
  doc.Key("terminal_events");
  doc.Begin('{');
  for (const auto& [command, list] : events) {
    doc.Key(command);
    appendRecordList(doc, list);
  }
  doc.End('}');
}

void appendCounter(documentBuilder& doc, std::string_view key, std::uint64_t counter) {
  if (counter == 0) return;
  doc.Key(key);
  doc.Number(std::to_string(counter));
}

}  // namespace

void EncodeJournalInto(const JournalState& state, std::string& out) {
  out.clear();
  documentBuilder doc(out);
  doc.Begin('{');
  doc.Key("schema_version");
  doc.Number(std::to_string(kJournalSchema));
  appendRecordMap(doc, "receipts", state.receipts);
  appendSequences(doc, state.sequences);
  appendRecordMap(doc, "executions", state.journalExecutions);
  appendRecordMap(doc, "boundaries", state.boundaries);
  if (!state.pendingReports.empty()) {
    doc.Key("reports");
    appendRecordList(doc, state.pendingReports);
  }
  appendCounter(doc, "report_sequence", state.reportSequence);
  appendRecordMap(doc, "event_cursors", state.eventCursors);
  if (!state.pendingSessionEvents.empty()) {
    doc.Key("session_events");
    appendRecordList(doc, state.pendingSessionEvents);
  }
  appendCounter(doc, "event_sequence", state.eventSequence);
  appendRecordMap(doc, "boundary_terminals", state.pendingBoundaryTerminals);
  appendTerminalEvents(doc, state.pendingTerminalEvents);
  appendRecordMap(doc, "terminal_commits", state.pendingTerminalCommits);
  doc.End('}');
}

std::string EncodeJournal(const JournalState& state) {
  std::string out;
  EncodeJournalInto(state, out);
  return out;
}

}  // namespace workerhttp
