/*
 * Decodes a request line into a message through one field table, checks its version, ids and
 * deadline window, matches its operation against a fixed list, and fingerprints it by re-encoding
 * through the same table. Sharing the table keeps decoding and fingerprinting in step on member
 * names and order.
 */
#include "workercontrol/message.h"

#include <array>
#include <chrono>

#include "base/json/reader.h"
#include "base/json/record.h"
#include "base/system/hash.h"

namespace workercontrol {
namespace {

// This is the upper bound of the deadline window. A deadline 120000 ms past now passes, and one
// 120001 ms past fails.
constexpr std::int64_t kLongestDeadlineMS = 120'000;

constexpr std::array<std::string_view, 5> kOperations = {"status", "prepare_drain", "commit_drain",
                                                         "abort_drain", "interrupt_for_update"};

namespace json = base::json;

// The request's JSON form; its order is also the fingerprint's.
constexpr auto kMessageJSON = json::Object<message>()
                                  .Field("protocol_version", &message::ProtocolVersion)
                                  .Field("request_id", &message::RequestID)
                                  .Field("transition_id", &message::TransitionID)
                                  .Field("operation", &message::Operation)
                                  .Field("expected_runtime_id", &message::ExpectedRuntimeID)
                                  .Field("deadline_unix_ms", &message::DeadlineUnixMS)
                                  .Field("nonce", &message::Nonce);

}  // namespace

base::Result<message> decodeMessage(std::string_view line) {
  nlohmann::json value = TRY(base::json::Parse(line));
  return kMessageJSON.Decode(value);
}

bool meetsFieldRules(const message& request, base::Time now) {
  std::int64_t nowMS = base::UnixMilli(now);
  // A deadline equal to nowMS fails. With nowMS 1000, a deadline of 1001 passes and one of 121001
  // fails.
  return request.ProtocolVersion == kProtocolVersion && !request.RequestID.empty() &&
         !request.TransitionID.empty() && !request.ExpectedRuntimeID.empty() &&
         request.DeadlineUnixMS > nowMS && request.DeadlineUnixMS - nowMS <= kLongestDeadlineMS;
}

bool knownOperation(std::string_view operation) {
  for (std::string_view known : kOperations)
    if (operation == known) return true;
  return false;
}

std::string fingerprint(const message& request) {
  // The fingerprint is taken from the re-encoded members, not from the raw line. Spacing, extra
  // members or a null member read as empty leave it unchanged, while any change to the seven
  // members alters it.
  return base::SHA256Hex(kMessageJSON.Encode(request));
}

}  // namespace workercontrol
