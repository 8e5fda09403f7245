/*
 * Checks the poll reply's session_log_interest record and maps it to and from JSON through one
 * field table, so encoding and decoding share their keys.
 */
#include "workerhttp/execution/session_log_interest.h"

#include "base/json/record.h"

namespace workerhttp {
namespace {

constexpr std::int64_t kMaxTTLMS = 15000;
constexpr std::size_t kMaxActiveSessions = 320;

constexpr auto kSessionLogInterestJSON =
    base::json::Object<sessionLogInterest>()
        .Field("active_session_ids", &sessionLogInterest::ActiveSessionIDs)
        .Field("ttl_ms", &sessionLogInterest::TTLMS);

}  // namespace

bool sessionLogInterest::Valid() const {
  // Examples: ttl_ms 0 or 15001, or 321 ids, make it invalid.
  return TTLMS >= 1 && TTLMS <= kMaxTTLMS && ActiveSessionIDs.size() <= kMaxActiveSessions;
}

void sessionLogInterest::WriteJSON(base::json::Writer& writer) const {
  kSessionLogInterestJSON.Write(writer, *this);
}

base::Result<sessionLogInterest> sessionLogInterest::FromJSON(const nlohmann::json& value) {
  return kSessionLogInterestJSON.Decode(value);
}

}  // namespace workerhttp
