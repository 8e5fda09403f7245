// What the client hands back for one prompt: how many lines the agent wrote for it
// and the result line that ended its turn.
#pragma once

#include <cstdint>
#include <string>

namespace velmorrow::claude::stream {

// One accepted output line.
struct Event {
  std::string Type;       // The line's "type".
  std::string SessionID;  // The line's "session_id", possibly empty.
  std::string Raw;        // The line itself.
  bool operator==(const Event&) const = default;
};

struct Receipt {
  std::string SessionID;  // The session id when the result arrived.
  std::int64_t RequestID = 0;
  // "stop_reason", else "interrupted" for an aborted stream, "error", or "end_turn".
  std::string StopReason;
  // The lines from the prompt's echo to its result, counted: they went to Events()
  // as they came and are not kept.
  std::uint64_t Lines = 0;
  std::string Result;  // The whole result line.
  bool operator==(const Receipt&) const = default;
};

}  // namespace velmorrow::claude::stream
