// The control channel's response lines: the fixed rejections and the envelope of a
// handled operation, each encoded compactly with keys in ascending byte order and
// without the trailing newline.
#pragma once

#include <string>
#include <string_view>

#include <nlohmann/json_fwd.hpp>

namespace workercontrol {

// The fixed texts of a rejected or failed request. A handler's own failure text is
// never sent.
inline constexpr std::string_view kInvalidMessage = "invalid control message";
inline constexpr std::string_view kUnknownOperation = "unknown control operation";
inline constexpr std::string_view kNonceMismatch = "control nonce mismatch";
inline constexpr std::string_view kRequestIDReused = "request id was reused";
inline constexpr std::string_view kOperationFailed = "control operation failed";

// {"error":<text>,"ok":false}
std::string rejectionResponse(std::string_view text);

// {"ok":true,"replayed":false,"result":<reply>}. "replayed" stays false when the
// same bytes are sent again from the replay cache.
std::string successResponse(const nlohmann::json& reply);

}  // namespace workercontrol
