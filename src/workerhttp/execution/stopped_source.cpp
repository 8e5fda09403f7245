/*
 * Encodes and decodes the stopped-source cut-over facts through one field table whose order sets
 * the key order of the printed object. It also checks that a digest has the canonical SHA-256 text
 * form.
 */
#include "workerhttp/execution/stopped_source.h"

#include <algorithm>

#include "base/json/record.h"

namespace workerhttp {
namespace {

namespace json = base::json;

constexpr auto kFactsJSON =
    json::Object<StoppedSourceCutoverFacts>()
        .Field("worker_id", &StoppedSourceCutoverFacts::WorkerID)
        .Field("runtime_id", &StoppedSourceCutoverFacts::RuntimeID)
        .Field("handoff_id", &StoppedSourceCutoverFacts::HandoffID)
        .Field("journal_sha256", &StoppedSourceCutoverFacts::JournalSHA256)
        .Field("unflushed", &StoppedSourceCutoverFacts::Unflushed)
        .Field("acknowledged_unknown", &StoppedSourceCutoverFacts::AcknowledgedUnknown)
        .Field("ledger_error", &StoppedSourceCutoverFacts::LedgerError)
        .Field("device_public_key_sha256", &StoppedSourceCutoverFacts::DevicePublicKeySHA256);

// Upper-case letters are rejected, so only the lower-case form counts as canonical.
bool lowerHexDigit(char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); }

}  // namespace

void StoppedSourceCutoverFacts::WriteJSON(json::Writer& writer) const {
  kFactsJSON.Write(writer, *this);
}
std::string StoppedSourceCutoverFacts::ToJSON() const { return kFactsJSON.Encode(*this); }
base::Result<StoppedSourceCutoverFacts> StoppedSourceCutoverFacts::FromJSON(
    const nlohmann::json& value) {
  return kFactsJSON.Decode(value);
}

bool canonicalSHA256(std::string_view text) {
  // Example: 64 digits with one 'A' fail, and so do 63 lower-case digits.
  return text.size() == 64 && std::all_of(text.begin(), text.end(), lowerHexDigit);
}

}  // namespace workerhttp
