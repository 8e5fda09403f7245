/*
 * Serialises the cut-over receipt through one field table that maps each member to its JSON key,
 * so encoding and decoding share the same names and order. It also names the receipt file after a
 * digest of the trimmed transition id, so "tx" and " tx " name the same file, and hashes the
 * running executable.
 */
#include "workerapp/update/update_cutover_receipt.h"

#include <array>
#include <fstream>

#include <nlohmann/json.hpp>

#include "base/json/reader.h"
#include "base/json/record.h"
#include "base/system/hash.h"
#include "base/text/strings.h"

namespace workerapp {
namespace {

namespace json = base::json;

constexpr auto kReceiptJSON =
    json::Object<updateCutoverReceipt>()
        .Field("schema_version", &updateCutoverReceipt::SchemaVersion)
        .Field("transition_id", &updateCutoverReceipt::TransitionID)
        .Field("worker_id", &updateCutoverReceipt::WorkerID)
        .Field("runtime_id", &updateCutoverReceipt::RuntimeID)
        .Field("journal_path_sha256", &updateCutoverReceipt::JournalPathSHA256)
        .Field("journal_sha256", &updateCutoverReceipt::JournalSHA256)
        .Field("unflushed", &updateCutoverReceipt::Unflushed)
        .Field("acknowledged_unknown", &updateCutoverReceipt::AcknowledgedUnknown)
        .Field("source_pid", &updateCutoverReceipt::SourcePID)
        .Field("source_pid_start_time", &updateCutoverReceipt::SourcePIDStartTime)
        .Field("manifest_sha256", &updateCutoverReceipt::ManifestSHA256);

}  // namespace

std::string updateCutoverReceipt::ToJSON() const { return kReceiptJSON.Encode(*this); }

base::Result<updateCutoverReceipt> updateCutoverReceipt::FromJSON(std::string_view text) {
  base::Result<nlohmann::json> value = json::Parse(text);
  // Text that is not JSON fails with this message; JSON that does not fit the table fails in
  // Decode.
  if (!value) return base::Fail(base::New("update cut-over receipt is not JSON"));
  return kReceiptJSON.Decode(*value);
}

std::string updateCutoverReceiptName(std::string_view transitionID) {
  return "update-cutover-" + base::SHA256Hex(base::TrimSpace(transitionID)) + ".json";
}

base::Result<std::string> runningManifestSHA256() {
  std::ifstream executable("/proc/self/exe", std::ios::binary);
  if (!executable) return base::Fail(base::New("open running executable /proc/self/exe"));
  base::SHA256Hasher hasher;
  std::array<char, 64 * 1024> chunk{};
  // Loops while a full chunk was read or a short last read still returned bytes, so the file's
  // tail is hashed; a 100 KiB file is hashed as 64 KiB and then 36 KiB.
  while (executable.read(chunk.data(), chunk.size()) || executable.gcount() > 0)
    hasher.Update(std::string_view(chunk.data(), static_cast<std::size_t>(executable.gcount())));
  // Reaching the end of the file sets failbit but not badbit, so only a real read error fails
  // here.
  if (executable.bad()) return base::Fail(base::New("read running executable /proc/self/exe"));
  return hasher.HexSum();
}

}  // namespace workerapp
