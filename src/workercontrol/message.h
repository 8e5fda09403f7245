// The Manager's control request: one JSON object on one line, the rules its fields
// must meet, and the fingerprint that tells a repeated request from a changed one.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "base/result.h"
#include "base/text/time.h"

namespace workercontrol {

// The only protocol version this worker speaks.
inline constexpr std::int64_t kProtocolVersion = 1;

// One request, members in the order the fingerprint encodes them.
struct message {
  std::int64_t ProtocolVersion = 0;  // "protocol_version"
  std::string RequestID;             // "request_id": key of the replay cache.
  std::string TransitionID;          // "transition_id"
  std::string Operation;             // "operation"
  std::string ExpectedRuntimeID;     // "expected_runtime_id"
  std::int64_t DeadlineUnixMS = 0;   // "deadline_unix_ms": Unix time in milliseconds.
  std::string Nonce;                 // "nonce"
  bool operator==(const message&) const = default;
};

// Decodes one request line (a trailing newline is allowed). Other members are
// ignored and a null member reads as empty. Fails ("json: ...") unless the line is
// one JSON object whose known members have their types (integers without fraction).
base::Result<message> decodeMessage(std::string_view line);

// Protocol version 1; non-empty request, transition and expected runtime ids; and a
// deadline later than `now` (in whole milliseconds) but not more than 120 s later.
bool meetsFieldRules(const message& request, base::Time now);

// "status", "prepare_drain", "commit_drain", "abort_drain" or "interrupt_for_update".
bool knownOperation(std::string_view operation);

// 64 lower-case hexadecimal digits: SHA-256 of the seven members re-encoded compactly
// in declaration order.
std::string fingerprint(const message& request);

}  // namespace workercontrol
