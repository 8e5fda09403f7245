// The fake backend's user-side session logs, read page by page as the session history
// reads them: events numbered from 1, pages after a sequence or after a cursor handed out
// with the previous page.
#pragma once

#include <cstddef>
#include <cstdint>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/result.h"

namespace fakebackend {

// Safe for the server's threads and the test's thread at once.
class SessionLogState {
 public:
  // Appends the event to the session's log (creating it) under the next "session_seq";
  // gives that sequence.
  std::int64_t Append(const std::string& sessionID, nlohmann::json event);
  // Sent with every page of the session's log. Until set: {"sources": ["session_events"],
  // "complete": true, "partial": false} and no warnings.
  void SetPageExtras(const std::string& sessionID, nlohmann::json coverage,
                     nlohmann::json warnings);

  bool Has(const std::string& sessionID) const;
  // GET /me/sessions/{id}/log: at most `limit` events after `cursor` ("seq.<n>", as handed
  // out in "next_cursor") or, without one, after `afterSeq`; with "has_more", "next_cursor"
  // (set only when more follow), "snapshot" {"session_seq": the last sequence},
  // "coverage" and "warnings". Fails for a cursor it did not hand out.
  base::Result<nlohmann::json> Page(const std::string& sessionID, std::int64_t afterSeq,
                                    const std::string& cursor, std::size_t limit) const;

 private:
  struct log {
    std::vector<nlohmann::json> events;  // events[i] has "session_seq" i + 1.
    nlohmann::json coverage{
        {"sources", {"session_events"}}, {"complete", true}, {"partial", false}};
    nlohmann::json warnings = nlohmann::json::array();
  };
  mutable std::mutex mu_;
  std::map<std::string, log> logs_;
};

}  // namespace fakebackend
