// The failures of the Codex app-server client: four sentinels that every failure
// of the client is recognised as, the app-server's own JSON-RPC error, and the
// recoverable conditions a caller tells apart by their reason code.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/sentinel.h"

namespace velmorrow::codex::appserver {

inline constexpr base::SentinelPrefix kSentinel{"codex app-server"};
inline const base::Error ErrConnectionFailed = kSentinel("connection failed");
inline const base::Error ErrProtocolViolation = kSentinel("protocol violation");
inline const base::Error ErrRecoveryRequired = kSentinel("recovery required");
inline const base::Error ErrRPC = kSentinel("JSON-RPC error");

// The app-server answered a request with "error". Recognised as ErrRPC; its text
// reads "codex app-server: JSON-RPC error: <code>: <message>".
struct RPCError final : base::ErrorDetail {
  std::int64_t Code = 0;  // "code"
  std::string Message;    // "message"
  std::string Data;       // "data": raw JSON text, left out when empty.

  std::string message() const override;
  std::vector<base::Error> Unwrap() const override;
};

// A condition whose outcome the caller must recover from (a request whose answer
// never came, a reply for another turn, ...). Recognised as ErrRecoveryRequired;
// callers find it with base::As and compare Reason.
struct RecoveryError final : base::ErrorDetail {
  std::string Reason;  // One of the reason codes below.
  std::string Detail;  // May be empty.

  std::string message() const override;
  std::vector<base::Error> Unwrap() const override;
};

// A RecoveryError as a failure value.
base::Error Recovery(std::string_view reason, std::string_view detail = {});
// Whether err is a RecoveryError with this reason.
bool IsRecovery(const base::Error& err, std::string_view reason);

// The reason codes.
inline constexpr std::string_view kConnectionReplaced = "connection_replaced";
inline constexpr std::string_view kResponseTimeoutOutcomeUnknown =
    "response_timeout_outcome_unknown";
// The answer is behind output the read loop holds back until queued events are taken.
inline constexpr std::string_view kResponseBehindQueuedEvents = "response_behind_queued_events";
inline constexpr std::string_view kServerRequestConnectionMismatch =
    "server_request_connection_mismatch";
inline constexpr std::string_view kServerRequestIDMismatch = "server_request_id_mismatch";
inline constexpr std::string_view kEventTimeout = "event_timeout";
inline constexpr std::string_view kThreadIDMismatch = "thread_id_mismatch";
inline constexpr std::string_view kSandboxPolicyInvalid = "sandbox_policy_invalid";
inline constexpr std::string_view kTurnModelRequiredForDeveloperInstructions =
    "turn_model_required_for_developer_instructions";
inline constexpr std::string_view kTurnIDMismatch = "turn_id_mismatch";
inline constexpr std::string_view kUserMessageIdentityMismatch = "user_message_identity_mismatch";
inline constexpr std::string_view kUserMessageReceiptInvalid = "user_message_receipt_invalid";
inline constexpr std::string_view kUserMessageReceiptPending = "user_message_receipt_pending";
inline constexpr std::string_view kTurnHistoryIdentityMismatch = "turn_history_identity_mismatch";
inline constexpr std::string_view kUserMessageReceiptOutcomeUnknown =
    "user_message_receipt_outcome_unknown";
inline constexpr std::string_view kTurnCompletedIdentityMismatch =
    "turn_completed_identity_mismatch";
inline constexpr std::string_view kTurnStatusUnknown = "turn_status_unknown";

}  // namespace velmorrow::codex::appserver
